// Brackets a call from the stand-in into driver code (dispatch routine, cancel routine, NDIS
// handler). On leaving it reports an IRQL changed across the call ("irql.changed-across-call")
// and a spin lock still held on return ("lock.held-on-return"). A scope opened while the thread
// holds the cancel spin lock brackets a cancel routine: the routine must release that lock
// itself and may return at a lower IRQL (its CancelIrql), never a higher one. Either way the
// cancel spin lock held on return is reported.
#pragma once

#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/verifier.hpp"

#include <ntddk.h>

#include <cstddef>

namespace vesk::nt {

class DriverCallScope {
public:
    // Inline, as a scope brackets every handler call: what is recorded and compared is a few
    // thread-local values; only a broken rule leaves the fast path.
    explicit DriverCallScope(const char* routine) noexcept
        : routine_(routine), checks_(verifier::ChecksOn()) {
        if (checks_) [[likely]] {
            irql_ = CurrentIrql();
            locks_ = locks::HeldDriverLocks();
            cancelLock_ = locks::CancelLockHeld();
        }
    }
    ~DriverCallScope() {
        if (!checks_) [[unlikely]] return;
        const KIRQL now = CurrentIrql();
        const bool irqlBroken = cancelLock_ ? now > irql_ : now != irql_;
        if (irqlBroken || locks::HeldDriverLocks() > locks_ || locks::CancelLockHeld()) [[unlikely]] Report();
    }
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

private:
    // Reports every rule the call broke.
    void Report() const;

    const char* routine_;
    bool checks_;  // the verifier's per-call checks were on when the call began
    KIRQL irql_ = PASSIVE_LEVEL;
    std::size_t locks_ = 0;
    bool cancelLock_ = false;
};

}  // namespace vesk::nt

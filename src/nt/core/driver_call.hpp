// Brackets a call from the stand-in into driver code (dispatch routine, cancel routine, NDIS
// handler). On leaving it reports an IRQL changed across the call ("irql.changed-across-call")
// and a spin lock still held on return ("lock.held-on-return"). A scope opened while the thread
// holds the cancel spin lock brackets a cancel routine: the routine must release that lock
// itself and may return at a lower IRQL (its CancelIrql), never a higher one. Either way the
// cancel spin lock held on return is reported.
#pragma once

#include <ntddk.h>

#include <cstddef>

namespace vesk::nt {

class DriverCallScope {
public:
    explicit DriverCallScope(const char* routine) noexcept;
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

private:
    const char* routine_;
    bool checks_;  // the verifier's per-call checks were on when the call began
    KIRQL irql_ = PASSIVE_LEVEL;
    std::size_t locks_ = 0;
    bool cancelLock_ = false;
};

}  // namespace vesk::nt

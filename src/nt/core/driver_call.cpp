// A call into driver code must leave the IRQL as it found it and hold no spin lock it did not
// hold on entry. A call entered with the cancel spin lock held is a cancel routine: it must
// release that lock itself and may return at a lower IRQL (its CancelIrql), never a higher one.
#include "nt/core/driver_call.hpp"

#include "nt/core/format.hpp"

namespace vesk::nt {

void DriverCallScope::Report() const {
    const KIRQL now = CurrentIrql();
    const bool irqlBroken = cancelLock_ ? now > irql_ : now != irql_;
    if (irqlBroken) {
        verifier::Report("irql.changed-across-call",
                         Format("%s was called at IRQL %u and returned at IRQL %u", routine_, unsigned{irql_},
                                unsigned{now}));
    }
    const std::size_t held = locks::HeldDriverLocks();
    if (held > locks_) {
        verifier::Report("lock.held-on-return",
                         Format("%s returned holding %zu spin lock(s) it acquired", routine_, held - locks_));
    }
    if (locks::CancelLockHeld()) {
        verifier::Report("lock.held-on-return",
                         Format("%s returned holding the cancel spin lock", routine_));
    }
}

}  // namespace vesk::nt

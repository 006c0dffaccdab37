// NdisReset, and the adapter's completion of a reset it pended. ResetCompleteHandler goes to
// the binding that asked for the reset.
#include <ndis.h>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/operation.hpp"
#include "ndis/core/outcome.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis {

// Passes a protocol's reset to the adapter and reports how it ended. NdisReset begins a reset
// operation on the binding and calls the adapter, which finishes at once, before return, or later
// through CompleteReset. The operation is the only state the two share, as a reset has no packet
// or request to mark; CompleteReset therefore relies on MarkCompleting alone to turn away a
// completion that does not fit.
void CompleteReset(Binding& binding, NDIS_STATUS status, unsigned cpu) {
    if (detail::MarkCompleting(binding, detail::Operation::Reset, "CompleteReset")) {
        detail::CompleteLater(binding, detail::Operation::Reset, nullptr,
                              detail::FinalStatus(status, "CompleteReset"), 0, cpu);
    }
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisReset(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    nt::locks::ExpectNoDriverLockHeld("NdisReset");
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisReset");
    detail::BindingRef binding = detail::AcquireBinding(NdisBindingHandle, "NdisReset");
    if (!binding) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_STATUS refused = NDIS_STATUS_FAILURE;
    // From here the operation is open, and each outcome below must end it, hand it to a completion
    // or leave it for CompleteReset.
    if (!detail::BeginOperation(*binding, detail::Operation::Reset, false, "NdisReset", refused)) {
        *Status = refused;
        return;
    }
    nt::sched::Point(nt::sched::Site::Adapter);
    const vesk::ndis::Outcome outcome = binding->adapter.Ops().Reset(*binding);
    switch (outcome.finish) {
        case vesk::ndis::Finish::Now:
            *Status = detail::FinalStatus(outcome.status, "Adapter::Reset");
            detail::EndOperationNow(*binding, detail::Operation::Reset);
            return;
        case vesk::ndis::Finish::Pend:
            *Status = NDIS_STATUS_PENDING;
            return;
        // The adapter is done, but the caller still sees a pending reset, because the final status
        // goes to CompleteBeforeReturn instead.
        case vesk::ndis::Finish::BeforeReturn:
            detail::CompleteBeforeReturn(*binding, detail::Operation::Reset, nullptr,
                                         detail::FinalStatus(outcome.status, "Adapter::Reset"), 0,
                                         outcome.cpu);
            *Status = NDIS_STATUS_PENDING;
            return;
    }
}

}  // extern "C"

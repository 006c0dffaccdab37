// NdisCloseAdapter, and the adapter's completion of a close it pended.
//
// A close stops new indications to the binding at once. It finishes - the call returning its
// status, or CloseAdapterCompleteHandler running - only when every handler call of the binding
// already running has returned and the adapter has done its part. The handle is dead from then
// on, and no handler of the binding is ever called again.
#include <ndis.h>

#include <array>
#include <string>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/outcome.hpp"
#include "ndis/core/text.hpp"
#include "ndis/protocol/unbind_calls.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {
namespace {

std::string DescribeOutstanding(const std::array<unsigned, kOperationKinds>& atAdapter) {
    std::string text;
    for (std::size_t kind = 0; kind < kOperationKinds; ++kind) {
        if (atAdapter[kind] != 0) {
            text += (text.empty() ? "" : ", ") + std::to_string(atAdapter[kind]) + " " +
                    OperationName(static_cast<Operation>(kind)) + "(s)";
        }
    }
    return text;
}

// `own`: the handler calls of the caller's own, which the close cannot wait for (1 when the unbind
// handler makes the close). Worked out on the caller's thread, not inside a wait's condition.
bool NoHandlerRunning(const Binding& binding, unsigned own) noexcept { return binding.handlersRunning == own; }

}  // namespace
}  // namespace vesk::ndis::detail

namespace vesk::ndis {

void CompleteClose(Binding& binding, NDIS_STATUS status, unsigned cpu) {
    const NDIS_STATUS final = detail::FinalStatus(status, "CompleteClose");
    detail::BindingState state = detail::BindingState::Closing;
    bool pending = false;
    const bool due = binding.adapter.shared.With([&](detail::AdapterShared&) {
        state = binding.state;
        pending = state == detail::BindingState::Closing && !binding.closeDoneByAdapter;
        if (!pending) {
            return false;
        }
        binding.closeDoneByAdapter = true;
        binding.closeCompletion.status = final;
        binding.closeCpu = cpu;
        if (binding.handlersRunning != 0 || binding.closeQueued) {
            return false;  // the last handler call to return queues it
        }
        binding.closeQueued = true;
        return true;
    });
    if (!pending) {
        nt::verifier::Report("ndis.adapter-bad-completion",
                             "CompleteClose: binding " + std::to_string(binding.id) + " is " +
                                 detail::BindingStateName(state) + ", with no close pending at the adapter");
        return;
    }
    if (due) {
        detail::QueueCompletion(binding.closeCompletion, cpu);
    }
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    using vesk::ndis::AdapterRecord;
    if (nt::CurrentIrql() > PASSIVE_LEVEL) {
        nt::RequireIrqlAtMost(PASSIVE_LEVEL, "NdisCloseAdapter");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    detail::BindingRef binding = detail::AcquireBinding(NdisBindingHandle, "NdisCloseAdapter");
    if (!binding) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    AdapterRecord& adapter = binding->adapter;
    detail::BindingState was = detail::BindingState::Open;
    std::array<unsigned, detail::kOperationKinds> outstanding{};
    const bool closing = adapter.shared.With([&](detail::AdapterShared&) {
        was = binding->state;
        if (was != detail::BindingState::Open) {
            return false;
        }
        binding->state = detail::BindingState::Closing;  // no indication reaches it from here
        outstanding = binding->atAdapter;
        return true;
    });
    if (!closing) {
        nt::verifier::Report("ndis.close-not-open", "NdisCloseAdapter: binding " +
                                                        std::to_string(binding->id) + " is " +
                                                        detail::BindingStateName(was) + ", not open");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    if (const std::string text = detail::DescribeOutstanding(outstanding); !text.empty()) {
        nt::verifier::Report("ndis.close-with-operations-outstanding",
                             "NdisCloseAdapter: binding " + std::to_string(binding->id) + " still has " +
                                 text + " at the adapter");
    }

    const unsigned own = detail::InsideUnbindOf(*binding) ? 1 : 0;
    detail::PrepareCompletion(binding->closeCompletion, detail::Operation::Close, *binding);
    detail::AddRef(*binding);  // the close's own, dropped when it has finished
    nt::sched::Point(nt::sched::Site::Adapter);
    const vesk::ndis::Outcome outcome = adapter.Ops().Close(*binding);
    switch (outcome.finish) {
        case vesk::ndis::Finish::Now: {
            const NDIS_STATUS status = detail::FinalStatus(outcome.status, "Adapter::Close");
            adapter.shared.WaitThen(
                [&](detail::AdapterShared&) {
                    return "NdisCloseAdapter waits for the handler calls of " +
                           detail::DescribeBinding(*binding);
                },
                [&](detail::AdapterShared&) { return detail::NoHandlerRunning(*binding, own); },
                [&](detail::AdapterShared& shared) {
                    binding->state = detail::BindingState::Closed;
                    binding->closeQueued = true;
                    AdapterRecord::Unlink(shared, *binding);
                    adapter.shared.WakeWaiters();  // a removal waiting for the binding to close
                });
            detail::Retire(*binding);
            detail::Release(*binding);
            *Status = status;
            return;
        }
        case vesk::ndis::Finish::Pend:
            *Status = NDIS_STATUS_PENDING;
            return;
        case vesk::ndis::Finish::BeforeReturn: {
            const NDIS_STATUS status = detail::FinalStatus(outcome.status, "Adapter::Close");
            adapter.shared.WaitThen(
                [&](detail::AdapterShared&) {
                    return "NdisCloseAdapter waits for the handler calls of " +
                           detail::DescribeBinding(*binding);
                },
                [&](detail::AdapterShared&) { return detail::NoHandlerRunning(*binding, own); },
                [&](detail::AdapterShared&) {
                    binding->closeDoneByAdapter = true;
                    binding->closeQueued = true;
                    binding->closeCompletion.status = status;
                });
            detail::RunCompletionBeforeReturn(binding->closeCompletion, outcome.cpu);
            *Status = NDIS_STATUS_PENDING;
            return;
        }
    }
}

}  // extern "C"

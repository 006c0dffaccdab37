// The unbind handler gets the binding's ProtocolBindingContext and an unbind context that is good
// until the unbind has ended: when the handler returns anything but NDIS_STATUS_PENDING, or when
// the protocol calls NdisCompleteUnbindAdapter with it after pending.
#include "ndis/protocol/unbind_calls.hpp"

#include <ndis.h>

#include <string>
#include <unordered_set>

#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/guarded.hpp"
#include "ndis/core/outcome.hpp"
#include "ndis/core/text.hpp"
#include "nt/core/driver_call.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {
namespace {

// One unbind under way; its address is the unbind context.
struct UnbindCall {
    Binding* binding = nullptr;
    bool completed = false;  // NdisCompleteUnbindAdapter came; guarded by the adapter's lock
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
};

// The unbind contexts that are good right now.
Guarded<std::unordered_set<UnbindCall*>>& LiveCalls() {
    static auto* calls = new Guarded<std::unordered_set<UnbindCall*>>();
    return *calls;
}

bool HasUnbindHandler(const Binding& binding) noexcept {
    return binding.protocol->majorVersion >= 4 && binding.protocol->handlers.UnbindAdapterHandler != nullptr;
}

// Under the adapter's lock: no open of the adapter is under way, its completion handler included,
// and no close (a close the protocol began on its own finishes before the adapter goes).
bool Settled(const AdapterShared& shared) noexcept {
    for (const Binding* b = shared.first; b != nullptr; b = b->next) {
        if (b->state == BindingState::Opening || b->state == BindingState::Closing || b->openHandlerRunning) {
            return false;
        }
    }
    return true;
}

// The binding whose unbind handler this thread is in.
thread_local const Binding* t_unbinding = nullptr;

// Under the adapter's lock: the next binding to unbind, marked and referenced, its unbind call
// counted as a handler call (so that a close of the binding made meanwhile elsewhere finishes only
// once the handler has returned); or none.
Binding* TakeNextLocked(AdapterShared& shared) noexcept {
    for (Binding* b = shared.first; b != nullptr; b = b->next) {
        if (b->state == BindingState::Open && !b->unbindCalled && HasUnbindHandler(*b)) {
            b->unbindCalled = true;
            AddRef(*b);
            ++b->handlersRunning;
            ++shared.handlersInFlight;
            return b;
        }
    }
    return nullptr;
}

void Unbind(AdapterRecord& adapter, Binding& binding) {
    UnbindCall call;
    call.binding = &binding;
    LiveCalls().With([&call](auto& calls) { calls.insert(&call); });
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    {
        nt::DriverCallScope scope("UnbindAdapterHandler");
        t_unbinding = &binding;
        binding.protocol->handlers.UnbindAdapterHandler(&status, binding.context, &call);
        t_unbinding = nullptr;
    }
    adapter.LeaveHandler(binding);
    if (status == NDIS_STATUS_PENDING) {
        status = adapter.shared.WaitThen(
            [&binding](AdapterShared&) {
                return "the unbind of " + DescribeBinding(binding) +
                       " pended and NdisCompleteUnbindAdapter has not come";
            },
            [&call](AdapterShared&) { return call.completed; },
            [&call](AdapterShared&) { return call.status; });
    } else if (call.completed) {
        nt::verifier::Report("ndis.unbind-completed-without-pending",
                             "binding " + std::to_string(binding.id) +
                                 ": NdisCompleteUnbindAdapter was called for an unbind whose handler did not "
                                 "return NDIS_STATUS_PENDING");
    }
    LiveCalls().With([&call](auto& calls) { calls.erase(&call); });
    if (status == NDIS_STATUS_SUCCESS) {
        // NDIS waits for the protocol to close the binding it has given up.
        adapter.shared.WaitThen(
            [&binding](AdapterShared&) {
                return "the protocol has not closed " + DescribeBinding(binding) + ", which it unbound";
            },
            [&binding](AdapterShared&) { return binding.state == BindingState::Closed; },
            [](AdapterShared&) {});
    }
    Release(binding);
}

}  // namespace

bool InsideUnbindOf(const Binding& binding) noexcept { return t_unbinding == &binding; }

void UnbindAll(AdapterRecord& adapter) {
    for (;;) {
        Binding* next = adapter.shared.WaitThen(
            [](const AdapterShared& shared) {
                return "the removal waits for the opens and closes under way to end: " +
                       DescribeAdapter(shared);
            },
            [](AdapterShared& shared) { return Settled(shared); },
            [](AdapterShared& shared) { return TakeNextLocked(shared); });
        if (next == nullptr) {
            return;
        }
        Unbind(adapter, *next);
    }
}

}  // namespace vesk::ndis::detail

extern "C" VOID NTAPI NdisCompleteUnbindAdapter(NDIS_HANDLE UnbindContext, NDIS_STATUS Status) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisCompleteUnbindAdapter");
    nt::sched::Point(nt::sched::Site::Adapter);
    auto* call = static_cast<detail::UnbindCall*>(UnbindContext);
    const bool live = detail::LiveCalls().With([call](auto& calls) { return calls.count(call) != 0; });
    if (!live) {
        nt::verifier::Report("ndis.bad-unbind-context",
                             "NdisCompleteUnbindAdapter: " + detail::Pointer(UnbindContext) +
                                 " is not the context of an unbind under way");
        return;
    }
    const NDIS_STATUS final = detail::FinalStatus(Status, "NdisCompleteUnbindAdapter");
    // Once completed, the call may end at any moment: nothing of it is touched after the lock.
    std::uint64_t twice = 0;
    vesk::ndis::AdapterRecord& adapter = call->binding->adapter;
    adapter.shared.With([&](detail::AdapterShared&) {
        if (call->completed) {
            twice = call->binding->id;
            return;
        }
        call->completed = true;
        call->status = final;
        adapter.shared.WakeWaiters();
    });
    if (twice != 0) {
        nt::verifier::Report("ndis.unbind-completed-twice", "NdisCompleteUnbindAdapter: the unbind of binding " +
                                                                std::to_string(twice) + " was already completed");
    }
}

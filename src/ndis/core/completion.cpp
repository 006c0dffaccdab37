// Running completions. Each one is a handler call of its binding: counted, so that a close waits
// for it, and refused once the binding is closed (which only a protocol that closed with
// operations outstanding, already reported, can bring about).
#include "ndis/core/completion.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/packet/pool.hpp"
#include "ndis/request/mark.hpp"
#include "nt/core/driver_call.hpp"
#include "nt/core/irql.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {
namespace {

struct FreeList {
    std::vector<std::unique_ptr<Completion>> all;
    std::vector<Completion*> free;
};

Guarded<FreeList>& Records() {
    static auto* records = new Guarded<FreeList>();
    return *records;
}

void GiveBack(Completion& completion) noexcept {
    Records().With([&completion](FreeList& list) { list.free.push_back(&completion); });
}

void Routine(nt::Dpc& dpc) noexcept { RunCompletion(reinterpret_cast<Completion&>(dpc)); }

PacketSlot* SlotOf(void* packet) noexcept {
    return FindSlot(static_cast<PNDIS_PACKET>(packet));
}

void RunOpen(Completion& completion) noexcept {
    Binding& binding = *completion.binding;
    AdapterRecord& adapter = binding.adapter;
    const bool opened = completion.status == NDIS_STATUS_SUCCESS;
    adapter.shared.With([&](AdapterShared& shared) {
        binding.state = opened ? BindingState::Open : BindingState::Closed;
        if (!opened) {
            AdapterRecord::Unlink(shared, binding);
        }
        ++binding.handlersRunning;
        ++shared.handlersInFlight;
        binding.openHandlerRunning = true;
    });
    // A failed open's handle ends before its handler runs; the protocol counts the binding until
    // the handler has returned (the completion's own reference keeps the record).
    const bool ended = !opened && RetireHandle(binding);
    {
        nt::DriverCallScope scope("OpenAdapterCompleteHandler");
        binding.protocol->handlers.OpenAdapterCompleteHandler(binding.context, completion.status,
                                                              NDIS_STATUS_SUCCESS);
    }
    if (!opened) EndRetire(binding, ended);
    // The handler's end and its leaving share one hold of the lock: a removal that sees the open
    // settled takes the binding with no count of this handler left, so its unbind's close never
    // waits on it.
    const bool closeDue = adapter.shared.With([&](AdapterShared& shared) {
        binding.openHandlerRunning = false;
        adapter.shared.WakeWaiters();  // a removal waiting for the open to settle
        return adapter.LeaveHandlerLocked(shared, binding);
    });
    if (closeDue) {
        QueueCompletion(binding.closeCompletion, binding.closeCpu);
    }
    Release(binding);
}

void RunClose(Completion& completion) noexcept {
    Binding& binding = *completion.binding;
    // The handle is dead before the protocol hears of it: no handler of the binding runs again.
    const bool ended = RetireHandle(binding);
    {
        nt::DriverCallScope scope("CloseAdapterCompleteHandler");
        binding.protocol->handlers.CloseAdapterCompleteHandler(binding.context, completion.status);
    }
    // Closed only once the handler has returned: a removal waiting for the close, and the
    // protocol's deregistration (its driver's unload), come after the handler, never under it.
    binding.adapter.shared.With([&](AdapterShared& shared) {
        binding.state = BindingState::Closed;
        AdapterRecord::Unlink(shared, binding);
        binding.adapter.shared.WakeWaiters();  // a removal waiting for the binding to close
    });
    EndRetire(binding, ended);
    Release(binding);
}

// Gives the operation's object back to the protocol: a packet is its own again, a request loses
// NDIS's mark (a filter set taking effect), a send is counted.
void ReturnObject(Completion& completion, Binding& binding) noexcept {
    switch (completion.operation) {
        case Operation::Send:
        case Operation::Transfer:
            if (PacketSlot* slot = SlotOf(completion.object); slot != nullptr) {
                slot->state.store(PacketState::Allocated, std::memory_order_release);
            }
            if (completion.operation == Operation::Send) {
                auto& counter = completion.status == NDIS_STATUS_SUCCESS ? binding.adapter.sendsSucceeded
                                                                         : binding.adapter.sendsFailed;
                counter.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        case Operation::Request: {
            auto& request = *static_cast<PNDIS_REQUEST>(completion.object);
            const RequestMark mark = ReadMark(request);
            ClearMark(request);
            if (mark.setsFilter && completion.status == NDIS_STATUS_SUCCESS) {
                binding.packetFilter.store(mark.filter, std::memory_order_release);
            }
            return;
        }
        case Operation::Reset:
        case Operation::Open:
        case Operation::Close:
            return;
    }
}

void CallHandler(const Completion& completion, const Binding& binding) noexcept {
    const NDIS_PROTOCOL_CHARACTERISTICS& handlers = binding.protocol->handlers;
    switch (completion.operation) {
        case Operation::Send: {
            nt::DriverCallScope scope("SendCompleteHandler");
            handlers.SendCompleteHandler(binding.context, static_cast<PNDIS_PACKET>(completion.object),
                                         completion.status);
            return;
        }
        case Operation::Transfer: {
            nt::DriverCallScope scope("TransferDataCompleteHandler");
            handlers.TransferDataCompleteHandler(binding.context,
                                                 static_cast<PNDIS_PACKET>(completion.object),
                                                 completion.status, completion.bytes);
            return;
        }
        case Operation::Request: {
            nt::DriverCallScope scope("RequestCompleteHandler");
            handlers.RequestCompleteHandler(binding.context, static_cast<PNDIS_REQUEST>(completion.object),
                                            completion.status);
            return;
        }
        case Operation::Reset: {
            nt::DriverCallScope scope("ResetCompleteHandler");
            handlers.ResetCompleteHandler(binding.context, completion.status);
            return;
        }
        case Operation::Open:
        case Operation::Close:
            return;
    }
}

void RunOperation(Completion& completion) noexcept {
    Binding& binding = *completion.binding;
    AdapterRecord& adapter = binding.adapter;
    const auto kind = static_cast<std::size_t>(completion.operation);
    const bool entered = adapter.shared.With([&](AdapterShared& shared) {
        --binding.atAdapter[kind];
        --binding.completing[kind];
        return AdapterRecord::EnterHandlerLocked(shared, binding);
    });
    ReturnObject(completion, binding);
    // A binding whose close has finished hears nothing more (its close was reported for
    // leaving this operation outstanding).
    if (entered) {
        CallHandler(completion, binding);
        adapter.LeaveHandler(binding);
    }
    const bool pooled = completion.pooled;
    Release(binding);
    if (pooled) {
        GiveBack(completion);
    }
}

}  // namespace

const char* OperationName(Operation operation) noexcept {
    switch (operation) {
        case Operation::Open:
            return "open";
        case Operation::Close:
            return "close";
        case Operation::Send:
            return "send";
        case Operation::Transfer:
            return "transfer";
        case Operation::Request:
            return "request";
        case Operation::Reset:
            return "reset";
    }
    return "unknown";
}

void PrepareCompletion(Completion& completion, Operation operation, Binding& binding) noexcept {
    completion.dpc.next = nullptr;
    completion.dpc.routine = Routine;
    completion.operation = operation;
    completion.binding = &binding;
    completion.object = nullptr;
    completion.status = NDIS_STATUS_SUCCESS;
    completion.bytes = 0;
}

Completion& TakeCompletion(Operation operation, Binding& binding) {
    Completion* completion = Records().With([](FreeList& list) -> Completion* {
        if (list.free.empty()) {
            list.all.push_back(std::make_unique<Completion>());
            return list.all.back().get();
        }
        Completion* taken = list.free.back();
        list.free.pop_back();
        return taken;
    });
    PrepareCompletion(*completion, operation, binding);
    completion->pooled = true;
    return *completion;
}

void RunCompletion(Completion& completion) noexcept {
    switch (completion.operation) {
        case Operation::Open:
            RunOpen(completion);
            return;
        case Operation::Close:
            RunClose(completion);
            return;
        default:
            RunOperation(completion);
            return;
    }
}

void QueueCompletion(Completion& completion, unsigned cpu) noexcept {
    nt::sched::Point(nt::sched::Site::Adapter);
    nt::processors::Queue(cpu, completion.dpc);
}

void RunCompletionBeforeReturn(Completion& completion, unsigned cpu) noexcept {
    nt::sched::Point(nt::sched::Site::Adapter);
    if (nt::CurrentProcessor() >= 0) {
        RunCompletion(completion);
        return;
    }
    if (nt::CurrentIrql() == PASSIVE_LEVEL) {
        nt::processors::RunAndWait(cpu, completion.dpc);
        return;
    }
    // A client thread above PASSIVE_LEVEL may not block: it spins until the processor is done.
    // The processor's last touch of `spin` is the store of `done`.
    struct SpinWait {
        nt::Dpc dpc;
        Completion* work = nullptr;
        std::atomic<bool> done{false};
    } spin;
    spin.work = &completion;
    spin.dpc.routine = [](nt::Dpc& dpc) {
        auto& self = reinterpret_cast<SpinWait&>(dpc);
        RunCompletion(*self.work);
        self.done.store(true, std::memory_order_release);
    };
    nt::processors::Queue(cpu, spin.dpc);
    while (!spin.done.load(std::memory_order_acquire)) {
        nt::sched::SpinUntil(&spin.done, [&spin] { return spin.done.load(std::memory_order_acquire); });
    }
}

}  // namespace vesk::ndis::detail

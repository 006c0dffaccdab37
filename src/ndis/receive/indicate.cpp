// Receive indications: on the chosen processor at DISPATCH_LEVEL, every open binding of the
// adapter whose packet filter admits the frame gets ReceiveHandler and then
// ReceiveCompleteHandler, one binding after the other in order of opening. Each delivery is a
// handler call of its binding: the next binding is entered before the previous one is left, so
// the walk never holds a binding a close may have finished with.
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/completion.hpp"
#include "ndis/receive/filter.hpp"
#include "ndis/receive/receive_context.hpp"
#include "nt/core/driver_call.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis {
namespace detail {

ReceiveContext*& CurrentReceive() noexcept {
    thread_local ReceiveContext* current = nullptr;
    return current;
}

namespace {

PVOID Bytes(std::span<const std::uint8_t> bytes) noexcept {
    // The protocol gets the adapter's bytes to read; the platform's signature has no const.
    return const_cast<std::uint8_t*>(bytes.data());
}

NDIS_STATUS CallReceive(Binding& binding, const RawFrame& frame) noexcept {
    const NDIS_PROTOCOL_CHARACTERISTICS& handlers = binding.protocol->handlers;
    ReceiveContext context{&binding, &frame, CurrentReceive()};
    CurrentReceive() = &context;
    NDIS_STATUS status;
    {
        nt::DriverCallScope scope("ReceiveHandler");
        status = handlers.ReceiveHandler(binding.context, &context, Bytes(frame.header),
                                      static_cast<UINT>(frame.header.size()), Bytes(frame.lookahead),
                                      static_cast<UINT>(frame.lookahead.size()), frame.packetSize);
    }
    CurrentReceive() = context.outer;
    nt::DriverCallScope scope("ReceiveCompleteHandler");
    handlers.ReceiveCompleteHandler(binding.context);
    return status;
}

}  // namespace
}  // namespace detail

Result<void> AdapterRecord::StartIndication(Indication& indication, unsigned cpu,
                                            std::span<const RawFrame> frames) {
    if (nt::processors::Count() == 0) {
        return Error{"no machine is running, so no processor can deliver the indication"};
    }
    if (indication.inFlight_.exchange(true, std::memory_order_acq_rel)) {
        return Error{"the indication record is still in flight; it carries one indication at a time"};
    }
    indication.adapter_ = this;
    if (frames.size() == 1) {
        indication.frame_ = frames.front();
        indication.frames_ = std::span(&indication.frame_, 1);
    } else {
        indication.frames_ = frames;
    }
    indication.bindingsReached = 0;
    indication.work_.owner = &indication;
    indication.work_.dpc.next = nullptr;
    indication.work_.dpc.routine = RunIndication;
    shared.With([](detail::AdapterShared& s) { ++s.indicationsInFlight; });
    framesIndicated.fetch_add(static_cast<ULONG>(frames.size()), std::memory_order_relaxed);
    nt::sched::Point(nt::sched::Site::Adapter);
    nt::processors::Queue(cpu, indication.work_.dpc);
    return {};
}

void AdapterRecord::RunIndication(nt::Dpc& dpc) noexcept {
    Indication& indication = *reinterpret_cast<Indication::Work&>(dpc).owner;
    AdapterRecord& adapter = *indication.adapter_;
    unsigned reached = 0;
    for (const RawFrame& frame : indication.frames_) {
        const unsigned kept = reached < Indication::kStatusesKept ? reached : Indication::kStatusesKept;
        reached += adapter.Deliver(frame, indication.receiveStatuses + kept, Indication::kStatusesKept - kept);
    }
    indication.bindingsReached = reached;
    void (*delivered)(Indication&) = indication.delivered;
    indication.inFlight_.store(false, std::memory_order_release);
    if (delivered != nullptr) {
        delivered(indication);  // from here the record is the adapter's
    }
    adapter.shared.With([&adapter](detail::AdapterShared& s) {
        if (--s.indicationsInFlight == 0) {
            adapter.shared.WakeWaiters();
        }
    });
}

Binding* AdapterRecord::EnterNextAdmittedLocked(detail::AdapterShared& s, Binding* from,
                                                const RawFrame& frame) noexcept {
    // A header too short to hold a destination address cannot be judged: every open binding with
    // a filter gets it.
    const bool filterable = frame.header.size() >= sizeof(MacAddress);
    for (Binding* binding = from; binding != nullptr; binding = binding->next) {
        if (binding->state != detail::BindingState::Open) {
            continue;
        }
        const ULONG filter = binding->packetFilter.load(std::memory_order_acquire);
        const bool admitted = filterable ? detail::Admits(filter, frame.header.data(), options.stationAddress,
                                                          s.multicast)
                                         : filter != 0;
        if (admitted) {
            ++binding->handlersRunning;
            ++s.handlersInFlight;
            return binding;
        }
    }
    return nullptr;
}

unsigned AdapterRecord::Deliver(const RawFrame& given, NDIS_STATUS* statuses, unsigned room) noexcept {
    // Transfers copy from `data`; a frame that names none is all in its lookahead.
    RawFrame frame = given;
    if (frame.data.empty()) {
        frame.data = frame.lookahead;
    }
    unsigned reached = 0;
    Binding* binding = shared.With(
        [&](detail::AdapterShared& s) { return EnterNextAdmittedLocked(s, s.first, frame); });
    while (binding != nullptr) {
        const NDIS_STATUS status = detail::CallReceive(*binding, frame);
        if (reached < room) statuses[reached] = status;
        ++reached;
        bool closeDue = false;
        Binding* next = shared.With([&](detail::AdapterShared& s) {
            Binding* entered = EnterNextAdmittedLocked(s, binding->next, frame);
            closeDue = LeaveHandlerLocked(s, *binding);
            return entered;
        });
        if (closeDue) {
            detail::QueueCompletion(binding->closeCompletion, binding->closeCpu);
        }
        binding = next;
    }
    return reached;
}

}  // namespace vesk::ndis

// NdisSend, and the adapter's completion of a send it pended. The packet is the adapter's to
// read from the call until the send is finished; the counters of sends that succeeded and failed
// move when it is.
#include <ndis.h>

#include <string>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/operation.hpp"
#include "ndis/core/outcome.hpp"
#include "ndis/core/text.hpp"
#include "ndis/packet/buffers.hpp"
#include "ndis/packet/pool.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis {

// Lends a packet to the adapter for sending and takes it back when the send ends. NdisSend begins
// an operation, moves the packet to Sending and calls the adapter; a send finished at once puts
// the packet back to Allocated, while the other outcomes go through Completing. CompleteSend is
// the later half of a pended send: its exchange from Sending to Completing admits one of several
// competing completions and reports the rest. Packet state and operation move together, so when
// the second step fails the first is undone.
void CompleteSend(Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status, unsigned cpu) {
    detail::PacketSlot* slot = detail::FindSlot(packet);
    detail::PacketState expected = detail::PacketState::Sending;
    if (slot == nullptr || slot->binding != &binding ||
        !slot->state.compare_exchange_strong(expected, detail::PacketState::Completing,
                                             std::memory_order_acq_rel)) {
        nt::verifier::Report("ndis.adapter-bad-completion",
                             "CompleteSend: packet " + detail::Pointer(packet) +
                                 " is not being sent on binding " + std::to_string(binding.id));
        return;
    }
    if (!detail::MarkCompleting(binding, detail::Operation::Send, "CompleteSend")) {
        // Puts the packet back to Sending, so that a later completion can still claim it.
        slot->state.store(detail::PacketState::Sending, std::memory_order_release);
        return;
    }
    detail::CompleteLater(binding, detail::Operation::Send, packet,
                          detail::FinalStatus(status, "CompleteSend"), 0, cpu);
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisSend(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_PACKET Packet) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    nt::locks::ExpectNoDriverLockHeld("NdisSend");
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisSend");
    detail::BindingRef binding = detail::AcquireBinding(NdisBindingHandle, "NdisSend");
    detail::PacketSlot* slot = binding ? detail::RequirePacket(Packet, "NdisSend") : nullptr;
    if (slot == nullptr || !detail::ChainIsSound(Packet, "NdisSend")) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_STATUS refused = NDIS_STATUS_FAILURE;
    if (!detail::BeginOperation(*binding, detail::Operation::Send, false, "NdisSend", refused)) {
        *Status = refused;
        return;
    }
    if (!detail::LendPacket(*slot, detail::PacketState::Sending, *binding, "NdisSend")) {
        detail::EndOperationNow(*binding, detail::Operation::Send);
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    vesk::ndis::AdapterRecord& adapter = binding->adapter;
    nt::sched::Point(nt::sched::Site::Adapter);
    const vesk::ndis::Outcome outcome = adapter.Ops().Send(*binding, Packet);
    switch (outcome.finish) {
        case vesk::ndis::Finish::Now: {
            const NDIS_STATUS status = detail::FinalStatus(outcome.status, "Adapter::Send");
            slot->state.store(detail::PacketState::Allocated, std::memory_order_release);
            (status == NDIS_STATUS_SUCCESS ? adapter.sendsSucceeded : adapter.sendsFailed)
                .fetch_add(1, std::memory_order_relaxed);
            detail::EndOperationNow(*binding, detail::Operation::Send);
            *Status = status;
            return;
        }
        case vesk::ndis::Finish::Pend:
            // From here the packet is the adapter's: it may be completed, even freed, at any moment.
            *Status = NDIS_STATUS_PENDING;
            return;
        case vesk::ndis::Finish::BeforeReturn:
            slot->state.store(detail::PacketState::Completing, std::memory_order_release);
            detail::CompleteBeforeReturn(*binding, detail::Operation::Send, Packet,
                                         detail::FinalStatus(outcome.status, "Adapter::Send"), 0,
                                         outcome.cpu);
            *Status = NDIS_STATUS_PENDING;
            return;
    }
}

}  // extern "C"

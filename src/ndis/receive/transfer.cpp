// NdisTransferData, and the adapter's completion of a transfer it pended.
//
// A transfer is good only inside the receive indication of its binding, on the indicating
// thread, with that indication's MacReceiveContext. The frame's data is copied into the packet's
// buffers from ByteOffset behind the header before the adapter is asked how the transfer
// finishes, so the bytes are in place whenever the completion runs.
#include <ndis.h>

#include <algorithm>
#include <string>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/operation.hpp"
#include "ndis/core/outcome.hpp"
#include "ndis/core/text.hpp"
#include "ndis/packet/buffers.hpp"
#include "ndis/packet/pool.hpp"
#include "ndis/receive/receive_context.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {
namespace {

// Why the transfer is not inside its indication, or nullptr when it is.
const char* OutsideIndication(const ReceiveContext* current, NDIS_HANDLE handle,
                              NDIS_HANDLE context) noexcept {
    // The null test comes first because the later tests read through current. MacReceiveContext is
    // only compared as an address, never followed, so a stale one is refused without being read.
    if (current == nullptr) {
        return "no receive indication is running on this thread";
    }
    if (current != context) {
        return "MacReceiveContext is not that of the receive indication running on this thread";
    }
    if (current->binding != handle) {
        return "the receive indication running on this thread is for another binding";
    }
    return nullptr;
}

std::size_t CopyFrame(PNDIS_PACKET packet, const RawFrame& frame, UINT offset, UINT count) noexcept {
    // Without this test the subtraction below would wrap for an offset beyond the end, and subspan
    // would be given a start outside the data.
    if (offset >= frame.data.size()) {
        return 0;
    }
    // Clips the count to what is left: with 100 bytes of data, offset 90 and count 50, n is 10.
    const std::size_t n = std::min<std::size_t>(count, frame.data.size() - offset);
    return CopyIntoPacket(packet, frame.data.subspan(offset, n));
}

}  // namespace
}  // namespace vesk::ndis::detail

namespace vesk::ndis {

// Claims the packet first, then the operation, and only then hands the result to CompleteLater. A
// refusal at either step leaves the packet in the state it was found in.
void CompleteTransfer(Binding& binding, PNDIS_PACKET packet, NDIS_STATUS status,
                      std::optional<UINT> bytesReported, unsigned cpu) {
    detail::PacketSlot* slot = detail::FindSlot(packet);
    detail::PacketState expected = detail::PacketState::Transferring;
    // The tests run left to right, so the state is touched only when the slot belongs to this
    // binding. Of two completions racing for one packet, the exchange lets one through; the other
    // finds Completing and is reported.
    if (slot == nullptr || slot->binding != &binding ||
        !slot->state.compare_exchange_strong(expected, detail::PacketState::Completing,
                                             std::memory_order_acq_rel)) {
        nt::verifier::Report("ndis.adapter-bad-completion",
                             "CompleteTransfer: packet " + detail::Pointer(packet) +
                                 " is not being transferred into on binding " + std::to_string(binding.id));
        return;
    }
    if (!detail::MarkCompleting(binding, detail::Operation::Transfer, "CompleteTransfer")) {
        // Undoes the exchange above; left at Completing, the packet would refuse a later
        // completion.
        slot->state.store(detail::PacketState::Transferring, std::memory_order_release);
        return;
    }
    const NDIS_STATUS final = detail::FinalStatus(status, "CompleteTransfer");
    // A count given by the adapter wins whatever the status. Without one, a success reports what
    // NdisTransferData stored in the slot, and any other status reports 0.
    const UINT bytes = bytesReported.value_or(final == NDIS_STATUS_SUCCESS ? slot->copied : 0);
    detail::CompleteLater(binding, detail::Operation::Transfer, packet, final, bytes, cpu);
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisTransferData(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE MacReceiveContext,
                            UINT ByteOffset, UINT BytesToTransfer, PNDIS_PACKET Packet,
                            PUINT BytesTransferred) {
    namespace detail = vesk::ndis::detail;
    namespace nt = vesk::nt;
    nt::locks::ExpectNoDriverLockHeld("NdisTransferData");
    *BytesTransferred = 0;
    detail::ReceiveContext* receive = detail::CurrentReceive();
    if (const char* why = detail::OutsideIndication(receive, NdisBindingHandle, MacReceiveContext)) {
        nt::verifier::Report("ndis.transfer-outside-indication", std::string("NdisTransferData: ") + why);
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    vesk::ndis::Binding& binding = *receive->binding;
    detail::PacketSlot* slot = detail::RequirePacket(Packet, "NdisTransferData");
    if (slot == nullptr || !detail::ChainIsSound(Packet, "NdisTransferData")) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_STATUS refused = NDIS_STATUS_FAILURE;
    // A close that began during this indication waits for it, so the transfer is still good.
    if (!detail::BeginOperation(binding, detail::Operation::Transfer, true, "NdisTransferData", refused)) {
        *Status = refused;
        return;
    }
    if (!detail::LendPacket(*slot, detail::PacketState::Transferring, binding, "NdisTransferData")) {
        detail::EndOperationNow(binding, detail::Operation::Transfer);
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    const auto copied =
        static_cast<UINT>(detail::CopyFrame(Packet, *receive->frame, ByteOffset, BytesToTransfer));
    slot->copied = copied;

    nt::sched::Point(nt::sched::Site::Adapter);
    const vesk::ndis::TransferOutcome outcome =
        binding.adapter.Ops().Transfer(binding, Packet, ByteOffset, BytesToTransfer);
    if (outcome.finish == vesk::ndis::Finish::Pend) {
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    const NDIS_STATUS status = detail::FinalStatus(outcome.status, "Adapter::Transfer");
    const UINT reported = outcome.bytesReported.value_or(status == NDIS_STATUS_SUCCESS ? copied : 0);
    if (outcome.finish == vesk::ndis::Finish::Now) {
        slot->state.store(detail::PacketState::Allocated, std::memory_order_release);
        detail::EndOperationNow(binding, detail::Operation::Transfer);
        *BytesTransferred = reported;
        *Status = status;
        return;
    }
    slot->state.store(detail::PacketState::Completing, std::memory_order_release);
    detail::CompleteBeforeReturn(binding, detail::Operation::Transfer, Packet, status, reported, outcome.cpu);
    *Status = NDIS_STATUS_PENDING;
}

}  // extern "C"

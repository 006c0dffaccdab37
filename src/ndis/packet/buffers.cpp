// Buffer chains: NdisChainBufferAtFront, NdisUnchainBufferAtFront, NdisQueryPacket, and the copies in and out of a packet.
#include "ndis/packet/buffers.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "ndis/adapter.hpp"
#include "ndis/core/text.hpp"
#include "ndis/packet/pool.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {
namespace {

constexpr ULONG_PTR kPageSize = 4096;

// The protocol's own packet, else a report against `call`.
bool ProtocolOwns(PNDIS_PACKET packet, const char* call) {
    PacketSlot* slot = RequirePacket(packet, call);
    if (slot == nullptr) {
        return false;
    }
    if (const PacketState state = slot->state.load(std::memory_order_acquire); state == PacketState::Free) {
        nt::verifier::Report("ndis.packet-not-allocated",
                             std::string(call) + ": packet " + Pointer(packet) + " is free");
        return false;
    }
    return true;
}

}  // namespace

bool ReportLoopingChain(const char* call) {
    nt::verifier::Report("ndis.buffer-chain-loops", std::string(call) +
                                                        ": the packet's buffer chain has more than " +
                                                        std::to_string(kMaximumChain) + " buffers; it loops");
    return false;
}

std::size_t CopyIntoPacket(PNDIS_PACKET packet, std::span<const std::uint8_t> from) noexcept {
    std::size_t copied = 0;
    ForEachBuffer(packet->Private.Head, "NdisTransferData", [&](const MDL& buffer) {
        const std::size_t n = std::min<std::size_t>(buffer.ByteCount, from.size() - copied);
        if (n != 0) {
            std::memcpy(BufferBytes(buffer), from.data() + copied, n);
            copied += n;
        }
    });
    return copied;
}

}  // namespace vesk::ndis::detail

namespace vesk::ndis {

UINT PacketLength(PNDIS_PACKET packet) noexcept {
    UINT total = 0;
    detail::ForEachBuffer(packet->Private.Head, "PacketLength",
                          [&](const MDL& buffer) { total += buffer.ByteCount; });
    return total;
}

std::size_t CopyFromPacket(PNDIS_PACKET packet, std::size_t offset, std::span<std::uint8_t> out) noexcept {
    std::size_t copied = 0;
    detail::ForEachBuffer(packet->Private.Head, "CopyFromPacket", [&](const MDL& buffer) {
        const std::size_t length = buffer.ByteCount;
        if (offset >= length) {
            offset -= length;
            return;
        }
        const std::size_t start = offset;
        offset = 0;
        const std::size_t n = std::min(length - start, out.size() - copied);
        if (n != 0) {
            std::memcpy(out.data() + copied, detail::BufferBytes(buffer) + start, n);
            copied += n;
        }
    });
    return copied;
}

}  // namespace vesk::ndis

extern "C" {

VOID NTAPI NdisChainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer) {
    namespace detail = vesk::ndis::detail;
    if (!detail::ProtocolOwns(Packet, "NdisChainBufferAtFront")) {
        return;
    }
    if (Buffer == nullptr) {
        vesk::nt::verifier::Report("ndis.bad-buffer", "NdisChainBufferAtFront: no buffer to chain");
        return;
    }
    // The whole chain that starts at Buffer goes in front of the packet's buffers.
    PNDIS_BUFFER last = nullptr;
    if (!detail::ForEachBuffer(Buffer, "NdisChainBufferAtFront", [&](MDL& buffer) { last = &buffer; })) {
        return;
    }
    if (Packet->Private.Head == nullptr) {
        Packet->Private.Tail = last;
    }
    last->Next = Packet->Private.Head;
    Packet->Private.Head = Buffer;
    Packet->Private.ValidCounts = FALSE;
}

VOID NTAPI NdisUnchainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer) {
    namespace detail = vesk::ndis::detail;
    *Buffer = nullptr;
    if (!detail::ProtocolOwns(Packet, "NdisUnchainBufferAtFront")) {
        return;
    }
    PNDIS_BUFFER first = Packet->Private.Head;
    if (first == nullptr) {
        return;
    }
    Packet->Private.Head = first->Next;
    if (Packet->Private.Head == nullptr) {
        Packet->Private.Tail = nullptr;
    }
    first->Next = nullptr;
    Packet->Private.ValidCounts = FALSE;
    *Buffer = first;
}

VOID NTAPI NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                           PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength) {
    namespace detail = vesk::ndis::detail;
    if (!detail::ProtocolOwns(Packet, "NdisQueryPacket")) {
        return;
    }
    UINT pages = 0;
    UINT buffers = 0;
    UINT total = 0;
    detail::ForEachBuffer(Packet->Private.Head, "NdisQueryPacket", [&](const MDL& buffer) {
        const auto start = reinterpret_cast<ULONG_PTR>(detail::BufferBytes(buffer));
        pages += static_cast<UINT>(((start % detail::kPageSize) + buffer.ByteCount + detail::kPageSize - 1) /
                                   detail::kPageSize);
        ++buffers;
        total += buffer.ByteCount;
    });
    Packet->Private.PhysicalCount = pages;
    Packet->Private.Count = buffers;
    Packet->Private.TotalLength = total;
    Packet->Private.ValidCounts = TRUE;
    if (PhysicalBufferCount != nullptr) {
        *PhysicalBufferCount = pages;
    }
    if (BufferCount != nullptr) {
        *BufferCount = buffers;
    }
    if (FirstBuffer != nullptr) {
        *FirstBuffer = Packet->Private.Head;
    }
    if (TotalPacketLength != nullptr) {
        *TotalPacketLength = total;
    }
}

}  // extern "C"

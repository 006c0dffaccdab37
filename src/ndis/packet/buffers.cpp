// Buffer chains: the check of what the driver's NdisChainBufferAtFront and NdisQueryPacket (macros)
// left in a packet, NdisUnchainBufferAtFront (an export), and the copies in and out of a packet.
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

// Links buffers into a packet, measures the chain and copies bytes across its buffer boundaries.
// The walks go through ForEachBuffer, which gives up on a chain that is too long to be real. The
// two NDIS calls first have ProtocolOwns look the packet up in its pool, and leave it untouched
// when that fails; the copy and length helpers go straight to Private.Head, so their callers must
// bring a valid packet.
constexpr ULONG_PTR kPageSize = 4096;

// The protocol's own packet, else a report against `call`.
bool ProtocolOwns(PNDIS_PACKET packet, const char* call) {
    // A null slot has been reported by RequirePacket already, so a second report is not needed.
    PacketSlot* slot = RequirePacket(packet, call);
    if (slot == nullptr) {
        return false;
    }
    // The acquire pairs with the release in Descriptors::Allocate: whoever sees the packet as
    // allocated also sees its cleared fields.
    if (const PacketState state = slot->state.load(std::memory_order_acquire); state == PacketState::Free) {
        nt::verifier::Report("ndis.packet-not-allocated",
                             std::string(call) + ": packet " + Pointer(packet) + " is free");
        return false;
    }
    return true;
}

bool ReportBrokenChain(PNDIS_PACKET packet, const char* call, const std::string& why) {
    nt::verifier::Report("ndis.buffer-chain-broken",
                         std::string(call) + ": packet " + Pointer(packet) + ": " + why);
    return false;
}

}  // namespace

bool ChainIsSound(PNDIS_PACKET packet, const char* call) {
    const NDIS_PACKET_PRIVATE& chain = packet->Private;
    // Without buffers Tail means nothing (unchaining the last buffer leaves it as it was).
    if (chain.Head == nullptr) return true;
    PNDIS_BUFFER last = nullptr;
    UINT pages = 0;
    UINT buffers = 0;
    UINT total = 0;
    if (!ForEachBuffer(chain.Head, call, [&](MDL& buffer) {
            const auto start = reinterpret_cast<ULONG_PTR>(BufferBytes(buffer));
            pages += static_cast<UINT>(((start % kPageSize) + buffer.ByteCount + kPageSize - 1) / kPageSize);
            ++buffers;
            total += buffer.ByteCount;
            last = &buffer;
        })) {
        return false;
    }
    if (chain.Tail != last) {
        return ReportBrokenChain(packet, call, "Private.Tail " + Pointer(chain.Tail) +
                                                   " is not the last buffer of the chain, " + Pointer(last));
    }
    // NdisQueryPacket answers from these while ValidCounts holds, so they must be the chain's.
    if (chain.ValidCounts &&
        (chain.Count != buffers || chain.TotalLength != total || chain.PhysicalCount != pages)) {
        return ReportBrokenChain(packet, call,
                                 "ValidCounts is set but the counts (" + std::to_string(chain.Count) + " buffers, " +
                                     std::to_string(chain.TotalLength) + " bytes) are not the chain's (" +
                                     std::to_string(buffers) + ", " + std::to_string(total) + ")");
    }
    return true;
}

// Kept out of the header so that the ForEachBuffer template does not pull in the verifier.
bool ReportLoopingChain(const char* call) {
    nt::verifier::Report("ndis.buffer-chain-loops", std::string(call) +
                                                        ": the packet's buffer chain has more than " +
                                                        std::to_string(kMaximumChain) + " buffers; it loops");
    return false;
}

std::size_t CopyIntoPacket(PNDIS_PACKET packet, std::span<const std::uint8_t> from) noexcept {
    std::size_t copied = 0;
    ForEachBuffer(packet->Private.Head, "NdisTransferData", [&](const MDL& buffer) {
        // Never more than is left of the source, so the subtraction cannot wrap. With 100 bytes
        // and two buffers of 60, the first takes 60 and the second 40.
        const std::size_t n = std::min<std::size_t>(buffer.ByteCount, from.size() - copied);
        // Keeps memcpy away from the null pointer an empty span may hold.
        if (n != 0) {
            std::memcpy(BufferBytes(buffer), from.data() + copied, n);
            copied += n;
        }
    });
    return copied;
}

}  // namespace vesk::ndis::detail

namespace vesk::ndis {

// Adds up the chain afresh instead of trusting Private.TotalLength, which may be out of date.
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
        // Skips whole buffers before the wanted byte. With offset 70 and buffers of 60 bytes, the
        // first leaves 10, the second is read from byte 10, and later ones from their start
        // because offset is then 0.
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

}  // extern "C"

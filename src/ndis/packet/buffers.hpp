// Walking a packet's buffer chain through the MDL fields themselves (StartVa + ByteOffset,
// ByteCount, Next), so that NDIS needs nothing of the I/O side to read or fill a packet.
#pragma once

#include <ndis.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::ndis::detail {

// More buffers than this in one chain is taken for a chain that loops.
inline constexpr std::size_t kMaximumChain = std::size_t{1} << 16;

inline std::uint8_t* BufferBytes(const MDL& buffer) noexcept {
    return static_cast<std::uint8_t*>(buffer.StartVa) + buffer.ByteOffset;
}

// Reports "ndis.buffer-chain-loops" against `call`; returns false.
bool ReportLoopingChain(const char* call);

// Calls visit(buffer) for each buffer from `head` on; false when the chain is longer than
// kMaximumChain.
template <typename Visit>
bool ForEachBuffer(PNDIS_BUFFER head, const char* call, Visit&& visit) {
    std::size_t seen = 0;
    for (PNDIS_BUFFER buffer = head; buffer != nullptr; buffer = buffer->Next) {
        if (++seen > kMaximumChain) {
            return ReportLoopingChain(call);
        }
        visit(*buffer);
    }
    return true;
}

// Whether the packet's buffer chain is as NdisChainBufferAtFront and NdisQueryPacket leave it:
// no loop, Private.Tail the last buffer, and the cached counts (while ValidCounts is set) the
// chain's. Otherwise reports "ndis.buffer-chain-broken" (or "ndis.buffer-chain-loops") against
// `call` and returns false.
bool ChainIsSound(PNDIS_PACKET packet, const char* call);

// Copies `from` into the packet's buffers from its first byte on; returns the bytes copied (no
// more than the buffers hold).
std::size_t CopyIntoPacket(PNDIS_PACKET packet, std::span<const std::uint8_t> from) noexcept;

}  // namespace vesk::ndis::detail

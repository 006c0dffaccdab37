// Packet pools: a fixed number of descriptors, each an NDIS_PACKET with a protocol-reserved area,
// all allocated when the pool is. Free descriptors wait in a FIFO, so a freed packet is the last
// to be handed out again. Each descriptor has a slot beside it that says who has the packet.
// Every live pool is known to the pools' registry; its lock guards each pool's FIFO too, so that
// allocating, freeing and freeing the pool are safe against each other on any processor.
#pragma once

#include <ndis.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "ndis/core/guarded.hpp"

namespace vesk::ndis {
class Binding;
}

namespace vesk::ndis::detail {

enum class PacketState : std::uint8_t {
    Free,          // in the pool
    Allocated,     // the protocol's
    Sending,       // lent to the adapter by NdisSend
    Transferring,  // being filled by NdisTransferData
    Completing,    // the adapter has completed its send or transfer; the handler is due
};
const char* PacketStateName(PacketState state) noexcept;

struct PacketSlot {
    std::atomic<PacketState> state{PacketState::Free};
    Binding* binding = nullptr;  // while Sending, Transferring or Completing
    UINT copied = 0;             // Transferring: bytes NDIS copied into the packet
};

class PacketPool {
public:
    // Descriptors laid out and all free; nullptr when they would not fit in memory.
    static std::unique_ptr<PacketPool> Create(UINT descriptors, UINT reservedLength);
    ~PacketPool();
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // Under the pools' lock: a free descriptor made new (no buffers, reserved area filled with
    // garbage), or nullptr; and the return of one whose slot the caller has moved to Free.
    PNDIS_PACKET Allocate() noexcept;
    void Return(PNDIS_PACKET packet, PacketSlot& slot) noexcept;

    // The slot of `packet` when it is one of this pool's descriptors.
    PacketSlot* SlotOf(PNDIS_PACKET packet) noexcept;

    UINT Descriptors() const noexcept { return descriptors_; }
    UINT ReservedLength() const noexcept { return reservedLength_; }
    std::size_t Outstanding() const noexcept { return outstanding_.load(std::memory_order_acquire); }

private:
    PacketPool(UINT descriptors, UINT reservedLength, std::size_t stride);
    PNDIS_PACKET PacketAt(std::size_t index) noexcept;

    const UINT descriptors_;
    const UINT reservedLength_;
    const std::size_t stride_;
    std::unique_ptr<std::byte[]> memory_;
    std::unique_ptr<PacketSlot[]> slots_;
    std::unique_ptr<UINT[]> free_;  // FIFO of free descriptor indexes, from head_
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::atomic<std::size_t> outstanding_{0};
};

struct PoolsState {
    std::unordered_set<PacketPool*> pools;
};
Guarded<PoolsState>& Pools();

// Under the pools' lock: the live pool a handle names, or nullptr.
PacketPool* FindPool(PoolsState& state, NDIS_HANDLE handle) noexcept;
// Under the pools' lock: the slot of a descriptor of a live pool, or nullptr for a foreign packet.
PacketSlot* FindSlot(PoolsState& state, PNDIS_PACKET packet) noexcept;

// The slot of `packet`, reporting "ndis.packet-foreign" against `call` when it is no pool's.
PacketSlot* RequirePacket(PNDIS_PACKET packet, const char* call);

// Moves an allocated packet to `to` (Sending, Transferring); reports what it is instead when it
// is not the protocol's ("ndis.packet-not-allocated").
bool LendPacket(PacketSlot& slot, PacketState to, Binding& binding, const char* call) noexcept;

}  // namespace vesk::ndis::detail

// Packet pools: a fixed number of descriptors, each an NDIS_PACKET with a protocol-reserved area,
// all allocated when the pool is. Free descriptors wait in a FIFO, so a freed packet is the last
// to be handed out again. Each descriptor has a slot beside it that says who has the packet.
// A pool handle is an entry of the pools' table. The table is read without a lock (its chunks are
// published once and never freed), and each entry has a lock of its own that guards the pool's
// descriptors and whether it is live, so that allocating, freeing and freeing the pool are safe
// against each other on any processor while pools of different bindings share no lock.
#pragma once

#include <ndis.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "nt/core/short_lock.hpp"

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
    // Free: the chain fields as the packet was freed with them, so that a write into the free
    // packet (NdisChainBufferAtFront is a macro) shows when the packet is handed out again.
    NDIS_PACKET_PRIVATE freed{};
};

// The descriptors of one live pool. Used only under the lock of the pool that holds them.
class Descriptors {
public:
    // Descriptors laid out and all free; nullptr when they would not fit in memory.
    static std::unique_ptr<Descriptors> Create(UINT descriptors, UINT reservedLength);
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

    // A free descriptor made new (no buffers, Private.Pool set to `pool`, reserved area filled
    // with garbage), or nullptr; and the return of one whose slot the caller has moved to Free.
    // `writtenWhileFree` tells whether the packet's chain fields changed since it was freed.
    PNDIS_PACKET Allocate(NDIS_HANDLE pool, bool& writtenWhileFree) noexcept;
    void Return(PNDIS_PACKET packet, PacketSlot& slot) noexcept;

    // The slot of `packet` when it is one of these descriptors.
    PacketSlot* SlotOf(PNDIS_PACKET packet) noexcept;

    std::size_t Outstanding() const noexcept { return descriptors_ - count_; }

private:
    Descriptors(UINT descriptors, UINT reservedLength, std::size_t stride);
    PNDIS_PACKET PacketAt(std::size_t index) noexcept;

    const UINT descriptors_;
    const UINT reservedLength_;
    const std::size_t stride_;
    std::unique_ptr<std::byte[]> memory_;
    std::unique_ptr<PacketSlot[]> slots_;
    std::unique_ptr<UINT[]> free_;  // FIFO of free descriptor indexes, from head_
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// A packet pool as NDIS hands it out: its own lock over its descriptors, which are null while
// the entry holds no live pool. With hands them to a function while the lock is held; that is a
// short lock (every packet allocation and free takes it), so the function neither waits nor
// frees memory. Aligned to a cache line, so that pools of different bindings, side by side in
// the table, do not slow each other down.
class alignas(64) PacketPool {
public:
    template <typename F>
    decltype(auto) With(F&& f) {
        std::lock_guard hold(lock_);
        return std::forward<F>(f)(descriptors_);
    }

private:
    nt::ShortLock lock_;
    std::unique_ptr<Descriptors> descriptors_;
};

// Every pool handle ever given out, in chunks of entries that are never freed: a pointer is a
// handle when it is the start of an entry. Freed entries are reused first in, first out, so that
// a stale handle stays recognisably dead for as long as possible.
class PoolTable {
public:
    PoolTable() = default;
    PoolTable(const PoolTable&) = delete;
    PoolTable& operator=(const PoolTable&) = delete;

    // Without a lock: the entry `handle` points at, or nullptr when it is none.
    PacketPool* Find(const void* handle) const noexcept;

    // An entry holding no pool, made when none is free; nullptr when the table is full.
    PacketPool* Take();
    // Gives back an entry whose descriptors the caller has reset.
    void Give(PacketPool& entry);

    // Calls f(entry) for every entry made so far.
    template <typename F>
    void ForEach(F&& f) {
        for (std::size_t i = 0; i < kChunks; ++i) {
            PacketPool* chunk = chunks_[i].load(std::memory_order_acquire);
            if (chunk == nullptr) return;
            for (std::size_t j = 0; j < ChunkEntries(i); ++j) f(chunk[j]);
        }
    }

private:
    static constexpr std::size_t kChunks = 24;
    static constexpr std::size_t kFirstChunkEntries = 16;
    static constexpr std::size_t ChunkEntries(std::size_t chunk) noexcept { return kFirstChunkEntries << chunk; }

    std::atomic<PacketPool*> chunks_[kChunks]{};  // published once, with release; never freed
    std::mutex mutex_;                            // guards free_ and the making of chunks
    std::deque<PacketPool*> free_;
};
PoolTable& Pools();

// The slot of a descriptor of a live pool, or nullptr for a foreign packet.
PacketSlot* FindSlot(PNDIS_PACKET packet) noexcept;

// The slot of `packet`, reporting "ndis.packet-foreign" against `call` when it is no pool's.
PacketSlot* RequirePacket(PNDIS_PACKET packet, const char* call);

// Moves an allocated packet to `to` (Sending, Transferring); reports what it is instead when it
// is not the protocol's ("ndis.packet-not-allocated").
bool LendPacket(PacketSlot& slot, PacketState to, Binding& binding, const char* call) noexcept;

}  // namespace vesk::ndis::detail

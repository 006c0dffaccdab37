// Packet pool layout and the pools' table. At teardown every pool not freed is reported with the
// packets still out of it; when the machine stops the pools are dropped and their entries freed
// for the next machine.
#include "ndis/packet/pool.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "ndis/control.hpp"
#include "ndis/core/text.hpp"
#include "nt/core/pool.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {
namespace {

// The largest pool the stand-in lays out; a bigger one fails as an allocation would.
constexpr std::size_t kMaximumPoolBytes = std::size_t{64} << 20;
constexpr std::size_t kDescriptorAlignment = 16;
// The offset and not the size of NDIS_PACKET: the structure already counts one reserved byte and
// its padding.
constexpr std::size_t kReservedOffset = offsetof(NDIS_PACKET, ProtocolReserved);

std::byte* ReservedArea(PNDIS_PACKET packet) noexcept {
    return reinterpret_cast<std::byte*>(packet) + kReservedOffset;
}

struct Census {
    std::size_t pools = 0;
    std::size_t packets = 0;
};

// Locks one pool at a time, so the totals are no snapshot while other threads allocate or free.
Census Count() {
    Census census;
    Pools().ForEach([&census](PacketPool& entry) {
        entry.With([&census](const std::unique_ptr<Descriptors>& descriptors) {
            if (descriptors != nullptr) {
                ++census.pools;
                census.packets += descriptors->Outstanding();
            }
        });
    });
    return census;
}

void CheckPools() {
    const Census census = Count();
    if (census.pools == 0) {
        return;
    }
    nt::verifier::Report("teardown.packet-pools", std::to_string(census.pools) +
                                                      " packet pool(s) not freed, with " +
                                                      std::to_string(census.packets) +
                                                      " packet(s) still allocated");
}

void ForgetPools() {
    Pools().ForEach([](PacketPool& entry) {
        // Moves the descriptors out under the lock and lets them die after it is released, because
        // a function run by With must not free memory.
        std::unique_ptr<Descriptors> dropped =
            entry.With([](std::unique_ptr<Descriptors>& descriptors) { return std::move(descriptors); });
        // An entry that held no pool is on the free list already; giving it again would let two
        // later pools share one entry.
        if (dropped != nullptr) {
            Pools().Give(entry);
        }
    });
}

// Exists for its initialiser, which registers the hooks before they are needed; the value is not
// read.
[[maybe_unused]] const bool registered = nt::teardown::Register({
    .name = "ndis-packet-pools",
    .start = {},
    .check = &CheckPools,
    .stop = &ForgetPools,
});

}  // namespace

// The words complete the sentence in LendPacket's report, "the packet is ...".
const char* PacketStateName(PacketState state) noexcept {
    switch (state) {
        case PacketState::Free:
            return "free";
        case PacketState::Allocated:
            return "allocated";
        case PacketState::Sending:
            return "being sent";
        case PacketState::Transferring:
            return "being transferred into";
        case PacketState::Completing:
            return "awaiting its completion handler";
    }
    return "unknown";
}

std::unique_ptr<Descriptors> Descriptors::Create(UINT descriptors, UINT reservedLength) {
    std::size_t stride = kReservedOffset + std::max<std::size_t>(reservedLength, 1);
    // Keeps a whole NDIS_PACKET inside each stride even when the reserved area is shorter than the
    // structure's tail.
    stride = std::max(stride, sizeof(NDIS_PACKET));
    // Rounds up to a multiple of 16, for instance 75 to 80, so that each descriptor is aligned
    // like the first.
    stride = (stride + kDescriptorAlignment - 1) / kDescriptorAlignment * kDescriptorAlignment;
    // Divides instead of multiplying, so a huge request cannot overflow past the limit. For 1000
    // descriptors the stride may be at most 67108 bytes. The test for 0 guards the division.
    if (descriptors != 0 && stride > kMaximumPoolBytes / descriptors) {
        return nullptr;
    }
    return std::unique_ptr<Descriptors>(new Descriptors(descriptors, reservedLength, stride));
}

Descriptors::Descriptors(UINT descriptors, UINT reservedLength, std::size_t stride)
    : descriptors_(descriptors),
      reservedLength_(reservedLength),
      stride_(stride),
      memory_(new std::byte[stride * descriptors + 1]),
      slots_(new PacketSlot[descriptors + 1]),
      free_(new UINT[descriptors + 1]),
      count_(descriptors) {
    for (UINT i = 0; i < descriptors; ++i) {
        free_[i] = i;
    }
    std::memset(memory_.get(), nt::pool::kFreedFill, stride * descriptors);
    for (UINT i = 0; i < descriptors; ++i) {
        slots_[i].freed = PacketAt(i)->Private;
    }
}

PNDIS_PACKET Descriptors::PacketAt(std::size_t index) noexcept {
    return reinterpret_cast<PNDIS_PACKET>(memory_.get() + index * stride_);
}

PNDIS_PACKET Descriptors::Allocate(NDIS_HANDLE pool, bool& writtenWhileFree) noexcept {
    writtenWhileFree = false;
    if (count_ == 0) {
        return nullptr;
    }
    const UINT index = free_[head_];
    head_ = (head_ + 1) % descriptors_;
    --count_;
    PNDIS_PACKET packet = PacketAt(index);
    writtenWhileFree = std::memcmp(&packet->Private, &slots_[index].freed, sizeof packet->Private) != 0;
    // A new packet has no buffer chained, whatever it held when it was freed.
    std::memset(&packet->Private, 0, sizeof packet->Private);
    packet->Private.Pool = pool;
    if (nt::verifier::ChecksOn()) [[likely]] {
        std::memset(ReservedArea(packet), nt::pool::kNewFill, reservedLength_);
    }
    slots_[index].binding = nullptr;
    slots_[index].copied = 0;
    slots_[index].state.store(PacketState::Allocated, std::memory_order_release);
    return packet;
}

void Descriptors::Return(PNDIS_PACKET packet, PacketSlot& slot) noexcept {
    const auto index = static_cast<UINT>(&slot - slots_.get());
    // The reserved area is poisoned so that a use after the free shows; the buffers stay chained
    // and untouched: they are the protocol's.
    if (nt::verifier::ChecksOn()) [[likely]] {
        std::memset(ReservedArea(packet), nt::pool::kFreedFill, reservedLength_);
    }
    slot.freed = packet->Private;
    free_[(head_ + count_) % descriptors_] = index;
    ++count_;
}

// Compares integers, as the address may belong to no pool at all. With a stride of 80, base + 160
// is slot 2 and base + 168 is refused as the inside of a descriptor.
PacketSlot* Descriptors::SlotOf(PNDIS_PACKET packet) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(packet);
    const auto base = reinterpret_cast<std::uintptr_t>(memory_.get());
    if (address < base || address >= base + stride_ * descriptors_ || (address - base) % stride_ != 0) {
        return nullptr;
    }
    return &slots_[(address - base) / stride_];
}

PacketPool* PoolTable::Find(const void* handle) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(handle);
    for (std::size_t i = 0; i < kChunks; ++i) {
        PacketPool* chunk = chunks_[i].load(std::memory_order_acquire);
        // Chunks are published in order, so the first missing one ends the search.
        if (chunk == nullptr) {
            return nullptr;
        }
        // Unsigned: an address below the chunk wraps to a large offset and falls outside.
        const std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(chunk);
        if (offset < ChunkEntries(i) * sizeof(PacketPool)) {
            // An entry found here may hold no live pool; the caller learns that from its
            // descriptors, under the entry's lock.
            return offset % sizeof(PacketPool) == 0 ? chunk + offset / sizeof(PacketPool) : nullptr;
        }
    }
    return nullptr;
}

PacketPool* PoolTable::Take() {
    std::lock_guard guard(mutex_);
    if (free_.empty()) {
        std::size_t next = 0;
        // Relaxed is enough: chunks are stored only under the mutex held here.
        while (next < kChunks && chunks_[next].load(std::memory_order_relaxed) != nullptr) {
            ++next;
        }
        if (next == kChunks) {
            return nullptr;
        }
        // Each chunk is twice the last: 16 entries, then 32, then 64. Existing entries stay where
        // they are, so handles keep their addresses as the table grows.
        auto* chunk = new PacketPool[ChunkEntries(next)];
        for (std::size_t j = 0; j < ChunkEntries(next); ++j) {
            free_.push_back(&chunk[j]);
        }
        // Published after the entries are built, so that Find, which takes no lock, cannot meet
        // half-made ones.
        chunks_[next].store(chunk, std::memory_order_release);
    }
    PacketPool* entry = free_.front();
    free_.pop_front();
    return entry;
}

// The entry must be empty by now, since Take may hand it out as soon as the lock is released.
void PoolTable::Give(PacketPool& entry) {
    std::lock_guard guard(mutex_);
    free_.push_back(&entry);
}

PoolTable& Pools() {
    // Never destroyed: handles are checked against it until the process ends.
    static auto* table = new PoolTable();
    return *table;
}

PacketSlot* FindSlot(PNDIS_PACKET packet) noexcept {
    if (packet == nullptr) {
        return nullptr;
    }
    // Reads the packet's own memory, so the address must be readable. The handle found there is
    // only compared with the table, not followed, until it proves to be an entry.
    PacketPool* pool = Pools().Find(packet->Private.Pool);
    if (pool == nullptr) {
        return nullptr;
    }
    // Proves that the pool really contains this packet and does not merely stand in its Pool
    // field. The slot is used after the lock is released, so the pool must stay alive meanwhile.
    return pool->With([packet](std::unique_ptr<Descriptors>& descriptors) -> PacketSlot* {
        return descriptors != nullptr ? descriptors->SlotOf(packet) : nullptr;
    });
}

PacketSlot* RequirePacket(PNDIS_PACKET packet, const char* call) {
    PacketSlot* slot = FindSlot(packet);
    if (slot == nullptr) {
        nt::verifier::Report("ndis.packet-foreign", std::string(call) + ": packet " + Pointer(packet) +
                                                        " is not a descriptor of any live packet pool");
    }
    return slot;
}

bool LendPacket(PacketSlot& slot, PacketState to, Binding& binding, const char* call) noexcept {
    PacketState expected = PacketState::Allocated;
    // Test and change are one step, so of two threads lending the same packet just one succeeds.
    // On failure expected holds the state that was found, which the report then names.
    if (!slot.state.compare_exchange_strong(expected, to, std::memory_order_acq_rel)) {
        nt::verifier::Report("ndis.packet-not-allocated", std::string(call) + ": the packet is " +
                                                              PacketStateName(expected) +
                                                              ", not allocated to the protocol");
        return false;
    }
    // Written only by the thread that won the exchange, so the loser cannot disturb a packet
    // already lent.
    slot.binding = &binding;
    slot.copied = 0;
    return true;
}

}  // namespace vesk::ndis::detail

namespace vesk::ndis {

// Walks the whole table on each call, and the packets are counted by a walk of their own, so the
// two numbers may belong to different moments.
std::size_t AllocatedPacketPools() { return detail::Count().pools; }

std::size_t AllocatedPackets() { return detail::Count().packets; }

}  // namespace vesk::ndis

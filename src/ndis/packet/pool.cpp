// Packet pool layout and the pools' registry. At teardown every pool not freed is reported with
// the packets still out of it; when the machine stops the pools are dropped.
#include "ndis/packet/pool.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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
constexpr std::size_t kReservedOffset = offsetof(NDIS_PACKET, ProtocolReserved);

std::byte* ReservedArea(PNDIS_PACKET packet) noexcept {
    return reinterpret_cast<std::byte*>(packet) + kReservedOffset;
}

void CheckPools(PoolsState& state) {
    if (state.pools.empty()) {
        return;
    }
    std::size_t packets = 0;
    for (const PacketPool* pool : state.pools) {
        packets += pool->Outstanding();
    }
    nt::verifier::Report("teardown.packet-pools", std::to_string(state.pools.size()) +
                                                      " packet pool(s) not freed, with " +
                                                      std::to_string(packets) + " packet(s) still allocated");
}

void ForgetPools() {
    std::vector<PacketPool*> pools = Pools().With([](PoolsState& state) {
        std::vector<PacketPool*> all(state.pools.begin(), state.pools.end());
        state.pools.clear();
        return all;
    });
    for (PacketPool* pool : pools) {
        delete pool;
    }
}

[[maybe_unused]] const bool registered = nt::teardown::Register({
    .name = "ndis-packet-pools",
    .start = {},
    .check = [] { Pools().With([](PoolsState& state) { CheckPools(state); }); },
    .stop = [] { ForgetPools(); },
});

}  // namespace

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

std::unique_ptr<PacketPool> PacketPool::Create(UINT descriptors, UINT reservedLength) {
    std::size_t stride = kReservedOffset + std::max<std::size_t>(reservedLength, 1);
    stride = std::max(stride, sizeof(NDIS_PACKET));
    stride = (stride + kDescriptorAlignment - 1) / kDescriptorAlignment * kDescriptorAlignment;
    if (descriptors != 0 && stride > kMaximumPoolBytes / descriptors) {
        return nullptr;
    }
    return std::unique_ptr<PacketPool>(new PacketPool(descriptors, reservedLength, stride));
}

PacketPool::PacketPool(UINT descriptors, UINT reservedLength, std::size_t stride)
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
}

PacketPool::~PacketPool() = default;

PNDIS_PACKET PacketPool::PacketAt(std::size_t index) noexcept {
    return reinterpret_cast<PNDIS_PACKET>(memory_.get() + index * stride_);
}

PNDIS_PACKET PacketPool::Allocate() noexcept {
    if (count_ == 0) {
        return nullptr;
    }
    const UINT index = free_[head_];
    head_ = (head_ + 1) % descriptors_;
    --count_;
    PNDIS_PACKET packet = PacketAt(index);
    // A new packet has no buffer chained, whatever it held when it was freed.
    std::memset(&packet->Private, 0, sizeof packet->Private);
    packet->Private.Pool = this;
    std::memset(ReservedArea(packet), nt::pool::kNewFill, reservedLength_);
    slots_[index].binding = nullptr;
    slots_[index].copied = 0;
    slots_[index].state.store(PacketState::Allocated, std::memory_order_release);
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
    return packet;
}

void PacketPool::Return(PNDIS_PACKET packet, PacketSlot& slot) noexcept {
    const auto index = static_cast<UINT>(&slot - slots_.get());
    // The reserved area is poisoned so that a use after the free shows; the buffers stay chained
    // and untouched: they are the protocol's.
    std::memset(ReservedArea(packet), nt::pool::kFreedFill, reservedLength_);
    free_[(head_ + count_) % descriptors_] = index;
    ++count_;
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
}

PacketSlot* PacketPool::SlotOf(PNDIS_PACKET packet) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(packet);
    const auto base = reinterpret_cast<std::uintptr_t>(memory_.get());
    if (address < base || address >= base + stride_ * descriptors_ || (address - base) % stride_ != 0) {
        return nullptr;
    }
    return &slots_[(address - base) / stride_];
}

Guarded<PoolsState>& Pools() {
    static auto* pools = new Guarded<PoolsState>();
    return *pools;
}

PacketPool* FindPool(PoolsState& state, NDIS_HANDLE handle) noexcept {
    auto found = state.pools.find(static_cast<PacketPool*>(handle));
    return found == state.pools.end() ? nullptr : *found;
}

PacketSlot* FindSlot(PoolsState& state, PNDIS_PACKET packet) noexcept {
    if (packet == nullptr) {
        return nullptr;
    }
    PacketPool* pool = FindPool(state, packet->Private.Pool);
    return pool == nullptr ? nullptr : pool->SlotOf(packet);
}

PacketSlot* RequirePacket(PNDIS_PACKET packet, const char* call) {
    PacketSlot* slot = Pools().With([packet](PoolsState& state) { return FindSlot(state, packet); });
    if (slot == nullptr) {
        nt::verifier::Report("ndis.packet-foreign", std::string(call) + ": packet " + Pointer(packet) +
                                                        " is not a descriptor of any live packet pool");
    }
    return slot;
}

bool LendPacket(PacketSlot& slot, PacketState to, Binding& binding, const char* call) noexcept {
    PacketState expected = PacketState::Allocated;
    if (!slot.state.compare_exchange_strong(expected, to, std::memory_order_acq_rel)) {
        nt::verifier::Report("ndis.packet-not-allocated", std::string(call) + ": the packet is " +
                                                              PacketStateName(expected) +
                                                              ", not allocated to the protocol");
        return false;
    }
    slot.binding = &binding;
    slot.copied = 0;
    return true;
}

}  // namespace vesk::ndis::detail

namespace vesk::ndis {

std::size_t AllocatedPacketPools() {
    return detail::Pools().With([](detail::PoolsState& state) { return state.pools.size(); });
}

std::size_t AllocatedPackets() {
    return detail::Pools().With([](detail::PoolsState& state) {
        std::size_t packets = 0;
        for (const detail::PacketPool* pool : state.pools) {
            packets += pool->Outstanding();
        }
        return packets;
    });
}

}  // namespace vesk::ndis

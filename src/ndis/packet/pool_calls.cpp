// NdisAllocatePacketPool, NdisFreePacketPool, NdisAllocatePacket, NdisFreePacket. The table of
// pools is read without a lock; each call then holds only the lock of the pool it works on.
#include <ndis.h>

#include <memory>
#include <string>

#include "ndis/core/text.hpp"
#include "ndis/packet/pool.hpp"
#include "nt/core/entry_caller.hpp"
#include "nt/core/faults.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

using vesk::ndis::detail::Descriptors;
using vesk::ndis::detail::PacketPool;
using vesk::ndis::detail::PacketSlot;
using vesk::ndis::detail::PacketState;
using vesk::ndis::detail::Pools;
namespace nt = vesk::nt;

extern "C" {

VOID NTAPI NdisAllocatePacketPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                                  UINT ProtocolReservedLength) {
    const void* caller = nt::caller::Of(__builtin_return_address(0));
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisAllocatePacketPool");
    *PoolHandle = nullptr;
    if (nt::faults::ShouldFail(nt::faults::Site::PacketPool, caller)) {
        *Status = NDIS_STATUS_RESOURCES;
        return;
    }
    std::unique_ptr<Descriptors> descriptors = Descriptors::Create(NumberOfDescriptors, ProtocolReservedLength);
    PacketPool* pool = descriptors != nullptr ? Pools().Take() : nullptr;
    if (pool == nullptr) {
        *Status = NDIS_STATUS_RESOURCES;
        return;
    }
    pool->With([&descriptors](std::unique_ptr<Descriptors>& live) { live = std::move(descriptors); });
    *PoolHandle = pool;
    *Status = NDIS_STATUS_SUCCESS;
}

// The lambda decides under the pool's lock and leaves its verdict in `found`; the reports and the
// return of the pool to the table come after it.
VOID NTAPI NdisFreePacketPool(NDIS_HANDLE PoolHandle) {
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisFreePacketPool");
    enum class Found { None, InUse, Freed } found = Found::None;
    std::size_t outstanding = 0;
    PacketPool* pool = Pools().Find(PoolHandle);
    // Declared out here so that the descriptors are destroyed when the function returns, not while
    // the pool's lock is held.
    std::unique_ptr<Descriptors> freed;
    if (pool != nullptr) {
        freed = pool->With([&](std::unique_ptr<Descriptors>& live) -> std::unique_ptr<Descriptors> {
            // A pool can be found in the table and still hold no descriptors, as after an earlier
            // free. `found` then stays None and the handle is reported as bad.
            if (live == nullptr) {
                return nullptr;
            }
            outstanding = live->Outstanding();
            if (outstanding != 0) {
                // The pool stays, so that the packets still out keep their memory.
                found = Found::InUse;
                return nullptr;
            }
            found = Found::Freed;
            // The move leaves `live` null under the lock, so another call that comes before Give
            // finds no live pool.
            return std::move(live);
        });
    }
    if (found == Found::None) {
        nt::verifier::Report(
            "ndis.bad-pool-handle",
            "NdisFreePacketPool: " + vesk::ndis::detail::Pointer(PoolHandle) + " is not a live packet pool");
    } else if (found == Found::InUse) {
        nt::verifier::Report("ndis.pool-freed-with-packets-out",
                             "NdisFreePacketPool: " + std::to_string(outstanding) +
                                 " packet(s) of the pool are still allocated");
    } else {
        // Only the call that moved the descriptors out gets here, so two frees racing on one
        // handle do not both give the pool back for the same descriptors.
        Pools().Give(*pool);
    }
}

VOID NTAPI NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle) {
    const void* caller = nt::caller::Of(__builtin_return_address(0));
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisAllocatePacket");
    *Packet = nullptr;
    if (nt::faults::ShouldFail(nt::faults::Site::Packet, caller)) {
        *Status = NDIS_STATUS_RESOURCES;
        return;
    }
    nt::sched::Point(nt::sched::Site::ListOperation);
    bool known = false;
    bool writtenWhileFree = false;
    PNDIS_PACKET packet = nullptr;
    if (PacketPool* pool = Pools().Find(PoolHandle); pool != nullptr) {
        packet = pool->With([&](std::unique_ptr<Descriptors>& live) -> PNDIS_PACKET {
            known = live != nullptr;
            return known ? live->Allocate(pool, writtenWhileFree) : nullptr;
        });
    }
    if (writtenWhileFree) {
        nt::verifier::Report("ndis.packet-written-while-free",
                             "NdisAllocatePacket: packet " + vesk::ndis::detail::Pointer(packet) +
                                 " had its buffer chain changed after it was freed");
    }
    if (!known) {
        nt::verifier::Report(
            "ndis.bad-pool-handle",
            "NdisAllocatePacket: " + vesk::ndis::detail::Pointer(PoolHandle) + " is not a live packet pool");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    *Packet = packet;
    *Status = packet != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID NTAPI NdisFreePacket(PNDIS_PACKET Packet) {
    nt::RequireIrqlAtMost(DISPATCH_LEVEL, "NdisFreePacket");
    nt::sched::Point(nt::sched::Site::ListOperation);
    bool known = false;
    bool chained = false;
    PacketState was = PacketState::Free;
    PacketPool* pool = Packet != nullptr ? Pools().Find(Packet->Private.Pool) : nullptr;
    if (pool != nullptr) {
        pool->With([&](std::unique_ptr<Descriptors>& live) {
            PacketSlot* slot = live != nullptr ? live->SlotOf(Packet) : nullptr;
            known = slot != nullptr;
            was = PacketState::Allocated;
            if (known && slot->state.compare_exchange_strong(was, PacketState::Free, std::memory_order_acq_rel)) {
                // The protocol unchains its buffers first; the packet goes back all the same, new.
                chained = Packet->Private.Head != nullptr;
                live->Return(Packet, *slot);
            }
        });
    }
    if (known && was == PacketState::Allocated && !chained) {
        return;
    }
    // Only a broken call pays for its text.
    const std::string which = vesk::ndis::detail::Pointer(Packet);
    if (chained) {
        nt::verifier::Report("ndis.packet-freed-with-buffers",
                             "NdisFreePacket: packet " + which +
                                 " still has buffers chained; they are unchained before the packet is freed");
    } else if (!known) {
        nt::verifier::Report("ndis.packet-foreign", "NdisFreePacket: packet " + which +
                                                        " is not a descriptor of any live packet pool");
    } else if (was == PacketState::Free) {
        nt::verifier::Report("ndis.packet-double-free",
                             "NdisFreePacket: packet " + which + " is already free");
    } else if (was != PacketState::Allocated) {
        nt::verifier::Report("ndis.packet-freed-in-use", "NdisFreePacket: packet " + which + " is " +
                                                             vesk::ndis::detail::PacketStateName(was));
    }
}

}  // extern "C"

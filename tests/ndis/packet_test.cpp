// Packet pools and packets: fixed descriptors with their reserved areas, exhaustion, what a new
// packet holds, buffer chains, misuse, fault sites, and allocation on several threads at once.
#include <gtest/gtest.h>
#include <ndis.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ndis/control.hpp"
#include "nt/core/faults.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::testing {
namespace {

// Takes packets from pools, chains buffers to them and gives them back, checking statuses, the
// counts of live pools and packets, and the rules reported for misuse. NewPool and Allocate check
// the status themselves with EXPECT, so a failure in them is recorded but does not stop the test.
// Packets have to return before their pool is freed, since the opposite order is one of the
// violations tested here. The machine is a fixture member and so exists throughout each test body.
class PacketPools : public ::testing::Test {
protected:
    NDIS_HANDLE NewPool(UINT descriptors, UINT reserved) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NDIS_HANDLE pool = nullptr;
        NdisAllocatePacketPool(&status, &pool, descriptors, reserved);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        return pool;
    }
    // The output starts as a non-null pointer, so when a failure is expected, a null result shows
    // that the call itself cleared it.
    PNDIS_PACKET Allocate(NDIS_HANDLE pool, NDIS_STATUS expected = NDIS_STATUS_SUCCESS) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PNDIS_PACKET packet = reinterpret_cast<PNDIS_PACKET>(this);  // overwritten by the call
        NdisAllocatePacket(&status, &packet, pool);
        EXPECT_EQ(status, expected);
        return packet;
    }
    nt::Machine machine_{{}};
};

// Describes the bytes from `offset` to the end of the vector without copying them. The vector must
// outlive the MDL and must not be resized, and `offset` must not exceed its size, or the unsigned
// subtraction wraps round.
MDL Buffer(std::vector<std::uint8_t>& bytes, ULONG offset = 0) {
    MDL mdl{};
    mdl.StartVa = bytes.data();
    mdl.ByteOffset = offset;
    mdl.ByteCount = static_cast<ULONG>(bytes.size() - offset);
    return mdl;
}

TEST_F(PacketPools, HandOutEachDescriptorOnceUntilEmpty) {
    constexpr UINT kReserved = 16;
    NDIS_HANDLE pool = NewPool(4, kReserved);
    std::set<PNDIS_PACKET> packets;
    for (int i = 0; i < 4; ++i) {
        PNDIS_PACKET packet = Allocate(pool);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(packet->ProtocolReserved) % sizeof(PVOID), 0u);
        // The marks run from 1 to 4, so an area that was left zeroed cannot pass for a marked one.
        std::memset(packet->ProtocolReserved, i + 1, kReserved);
        packets.insert(packet);
    }
    EXPECT_EQ(packets.size(), 4u);
    // All four descriptors are out, so the fifth request must fail, and the count below must not
    // include it.
    EXPECT_EQ(Allocate(pool, NDIS_STATUS_RESOURCES), nullptr);
    EXPECT_EQ(AllocatedPackets(), 4u);
    // The reserved areas do not overlap: each still holds what was written into it.
    std::set<int> marks;
    for (PNDIS_PACKET packet : packets) {
        const std::uint8_t mark = packet->ProtocolReserved[0];
        EXPECT_TRUE(std::all_of(packet->ProtocolReserved, packet->ProtocolReserved + kReserved,
                                [mark](std::uint8_t b) { return b == mark; }));
        marks.insert(mark);
    }
    // Two areas at the same address would each look uniform, so the number of distinct marks is
    // needed as well as the check of each area.
    EXPECT_EQ(marks.size(), 4u);
    PNDIS_PACKET first = *packets.begin();
    NdisFreePacket(first);
    // One descriptor is free at this point, so the pool has to hand out that same one. `packets`
    // then again lists exactly the packets that are out, and the loop frees each once.
    EXPECT_EQ(Allocate(pool), first);
    for (PNDIS_PACKET packet : packets) {
        NdisFreePacket(packet);
    }
    NdisFreePacketPool(pool);
    EXPECT_EQ(AllocatedPacketPools(), 0u);
}

TEST_F(PacketPools, ANewPacketHasNoBufferEvenIfFreedWithOne) {
    NDIS_HANDLE pool = NewPool(1, 16);
    std::vector<std::uint8_t> bytes(100);
    MDL mdl = Buffer(bytes);
    PNDIS_PACKET packet = Allocate(pool);
    NdisChainBufferAtFront(packet, &mdl);
    const MDL before = mdl;
    {
        // Freeing a packet whose chain still holds a buffer is the protocol's fault, and is
        // reported; the packet goes back to the pool all the same.
        nt::verifier::Capture capture;
        NdisFreePacket(packet);
        const auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].rule, "ndis.packet-freed-with-buffers");
    }
    // The buffer is left alone.
    EXPECT_EQ(std::memcmp(&mdl, &before, sizeof mdl), 0);
    packet = Allocate(pool);
    UINT physical = 9, count = 9, total = 9;
    PNDIS_BUFFER firstBuffer = &mdl;
    NdisQueryPacket(packet, &physical, &count, &firstBuffer, &total);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(physical, 0u);
    EXPECT_EQ(firstBuffer, nullptr);
    NdisFreePacket(packet);
    NdisFreePacketPool(pool);
}

TEST_F(PacketPools, QueryPacketCountsTheChainInFront) {
    NDIS_HANDLE pool = NewPool(1, 16);
    std::vector<std::uint8_t> a(4096 + 100);
    std::vector<std::uint8_t> b(60);
    MDL first = Buffer(a, 100);  // 4096 bytes from offset 100
    MDL second = Buffer(b);
    PNDIS_PACKET packet = Allocate(pool);
    NdisChainBufferAtFront(packet, &first);
    NdisChainBufferAtFront(packet, &second);  // in front of `first`
    UINT physical = 0, count = 0, total = 0;
    PNDIS_BUFFER head = nullptr;
    NdisQueryPacket(packet, &physical, &count, &head, &total);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(total, 4096u + 60u);
    EXPECT_EQ(head, &second);
    EXPECT_EQ(second.Next, &first);
    // Pages spanned: `second` 1 (2 if it crosses a page), `first` 2 or 3 by where it starts.
    const auto pages = [](const MDL& m) {
        const auto start = reinterpret_cast<std::uintptr_t>(m.StartVa) + m.ByteOffset;
        return static_cast<UINT>((start % 4096 + m.ByteCount + 4095) / 4096);
    };
    EXPECT_EQ(physical, pages(first) + pages(second));
    NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);  // every output is optional
    EXPECT_EQ(total, 4156u);
    PNDIS_BUFFER unchained = nullptr;
    NdisUnchainBufferAtFront(packet, &unchained);
    NdisUnchainBufferAtFront(packet, &unchained);
    NdisFreePacket(packet);
    NdisFreePacketPool(pool);
}

TEST_F(PacketPools, UnchainingTakesTheFrontBufferUntilTheChainIsEmpty) {
    NDIS_HANDLE pool = NewPool(1, 16);
    std::vector<std::uint8_t> a(30);
    std::vector<std::uint8_t> b(50);
    MDL back = Buffer(a);
    MDL front = Buffer(b);
    PNDIS_PACKET packet = Allocate(pool);
    NdisChainBufferAtFront(packet, &back);
    NdisChainBufferAtFront(packet, &front);
    UINT total = 0;
    NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
    EXPECT_EQ(total, 80u);

    // Each call takes the front buffer off, cut loose from the rest, and the counts follow.
    PNDIS_BUFFER unchained = nullptr;
    NdisUnchainBufferAtFront(packet, &unchained);
    EXPECT_EQ(unchained, &front);
    EXPECT_EQ(front.Next, nullptr);
    UINT count = 0;
    PNDIS_BUFFER head = nullptr;
    NdisQueryPacket(packet, nullptr, &count, &head, &total);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(head, &back);
    EXPECT_EQ(total, 30u);

    NdisUnchainBufferAtFront(packet, &unchained);
    EXPECT_EQ(unchained, &back);
    unchained = &front;
    NdisUnchainBufferAtFront(packet, &unchained);
    EXPECT_EQ(unchained, nullptr) << "an empty chain gives no buffer";
    NdisQueryPacket(packet, nullptr, &count, &head, &total);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(total, 0u);
    // With its chain empty, the packet is freed without a report (a report would stop the test).
    NdisFreePacket(packet);
    NdisFreePacketPool(pool);
}

TEST_F(PacketPools, MisuseIsReported) {
    NDIS_HANDLE pool = NewPool(2, 16);
    NDIS_PACKET foreign{};
    foreign.Private.Pool = pool;  // claims the pool, but is none of its descriptors
    struct Row {
        const char* name;
        std::function<void()> misuse;
        const char* rule;
    } rows[] = {
        {"a double free",
         [&] {
             PNDIS_PACKET packet = Allocate(pool);
             NdisFreePacket(packet);
             NdisFreePacket(packet);
         },
         "ndis.packet-double-free"},
        {"freeing a packet of no pool", [&] { NdisFreePacket(&foreign); }, "ndis.packet-foreign"},
        {"unchaining from a free packet",
         [&] {
             PNDIS_PACKET packet = Allocate(pool);
             NdisFreePacket(packet);
             PNDIS_BUFFER unchained = nullptr;
             NdisUnchainBufferAtFront(packet, &unchained);
             EXPECT_EQ(unchained, nullptr);
         },
         "ndis.packet-not-allocated"},
        // NdisChainBufferAtFront is a macro: the write shows when the pool hands the packet out
        // again (both of its descriptors are taken, so the written one is among them).
        {"chaining into a free packet",
         [&] {
             PNDIS_PACKET packet = Allocate(pool);
             NdisFreePacket(packet);
             std::vector<std::uint8_t> bytes(8);
             MDL mdl = Buffer(bytes);
             NdisChainBufferAtFront(packet, &mdl);
             PNDIS_PACKET first = Allocate(pool);
             PNDIS_PACKET second = Allocate(pool);
             NdisFreePacket(first);
             NdisFreePacket(second);
         },
         "ndis.packet-written-while-free"},
        {"freeing the pool with a packet out",
         [&] {
             PNDIS_PACKET packet = Allocate(pool);
             NdisFreePacketPool(pool);
             NdisFreePacket(packet);
         },
         "ndis.pool-freed-with-packets-out"},
        {"allocating from a pool that is not one",
         [&] {
             NDIS_STATUS status = NDIS_STATUS_SUCCESS;
             PNDIS_PACKET packet = nullptr;
             NdisAllocatePacket(&status, &packet, &foreign);
             EXPECT_EQ(status, NDIS_STATUS_FAILURE);
         },
         "ndis.bad-pool-handle"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nt::verifier::Capture capture;
        row.misuse();
        const auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].rule, row.rule);
    }
    EXPECT_EQ(AllocatedPackets(), 0u);
    NdisFreePacketPool(pool);
}

TEST_F(PacketPools, AllocationsFailAtTheirFaultSites) {
    nt::faults::FailNth(nt::faults::Site::PacketPool, 1);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    NDIS_HANDLE pool = nullptr;
    NdisAllocatePacketPool(&status, &pool, 4, 16);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(AllocatedPacketPools(), 0u);
    // The planned failure was used up by the call above, so this pool is created normally.
    pool = NewPool(4, 16);

    // Drops the call sites seen so far, so that the list read below holds just the two packet
    // allocations.
    nt::faults::ResetSeen();
    nt::faults::FailNth(nt::faults::Site::Packet, 2);
    // Two calls from two places: each is a site of its own, named by its caller.
    PNDIS_PACKET first = nullptr;
    PNDIS_PACKET second = nullptr;
    NdisAllocatePacket(&status, &first, pool);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisAllocatePacket(&status, &second, pool);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(nt::faults::InjectedCount(), 1u);
    const auto sites = nt::faults::SeenCallSites();
    // Sites are told apart by their caller, so one allocation statement in a loop would not give
    // two entries.
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].site, nt::faults::Site::Packet);
    EXPECT_NE(sites[0].caller, sites[1].caller);
    nt::faults::Clear();
    // The second allocation failed, so `first` is the one packet to give back.
    NdisFreePacket(first);
    NdisFreePacketPool(pool);
}

TEST_F(PacketPools, AllocateAndFreeSafelyOnSeveralThreadsAtOnce) {
    constexpr UINT kDescriptors = 8;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    NDIS_HANDLE pool = NewPool(kDescriptors, 16);
    // All the descriptors are taken at once to learn their addresses. The map is complete before
    // the threads start and is not changed afterwards, so they can search it without a lock.
    std::map<PNDIS_PACKET, std::size_t> index;
    for (UINT i = 0; i < kDescriptors; ++i) {
        index.emplace(Allocate(pool), i);
    }
    for (const auto& [packet, i] : index) {
        NdisFreePacket(packet);
    }
    // A descriptor is never held by two threads at once, and is always one of the pool's.
    std::array<std::atomic<bool>, kDescriptors> held{};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(nt::sched::Spawn("packets", [&] {
            for (int round = 0; round < kRounds; ++round) {
                NDIS_STATUS status = NDIS_STATUS_FAILURE;
                PNDIS_PACKET packet = nullptr;
                NdisAllocatePacket(&status, &packet, pool);
                if (status != NDIS_STATUS_SUCCESS) {
                    continue;  // all are out just now
                }
                const auto found = index.find(packet);
                // The exchange returns the previous flag: true means that another thread holds
                // this descriptor now. The packet is then not freed, because its ownership is in
                // doubt.
                if (found == index.end() || held[found->second].exchange(true)) {
                    failures.fetch_add(1);
                    continue;
                }
                // The flag is cleared before the free. In the opposite order another thread could
                // receive the descriptor while its flag was still set, and count a failure that
                // never happened.
                held[found->second].store(false);
                NdisFreePacket(packet);
            }
        }));
    }
    for (std::thread& thread : threads) {
        nt::sched::Join(thread);
    }
    // Both totals are read after the joins, when no thread can still change them.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(AllocatedPackets(), 0u);
    NdisFreePacketPool(pool);
}

}  // namespace
}  // namespace vesk::ndis::testing

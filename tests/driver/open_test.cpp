// Opening a handle: the record and its binding, how the create completes on every path, and
// what a new handle starts with.
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <cstring>
#include <functional>

#include "driver/support.hpp"
#include "ndis/control.hpp"
#include "nt/core/faults.hpp"
#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

using adapters::Op;
using adapters::Plan;
using ndis::Finish;
using testbench::Bench;

// Each row breaks one step of the open, in roughly the order the driver takes them. Whatever the
// step, the create must finish with the row's status, and everything obtained before that step
// must have been given back.
TEST(Open, EveryFailureCompletesTheCreateOnceWithItsStatusAndLeavesNothing) {
    struct Row {
        const char* name;
        std::function<void(Bench&)> setup;
        // The two differ once the create has been marked pending: DispatchCreate then has to
        // return STATUS_PENDING, and the real result reaches the caller only through the
        // completion.
        NTSTATUS returned;  // what DispatchCreate returns
        NTSTATUS status;    // what the create completes with
        // Run after DispatchCreate has returned, for an open the adapter pended; may be empty.
        std::function<void(Bench&)> later;
    };
    constexpr NTSTATUS kPending = STATUS_PENDING;
    constexpr NTSTATUS kNoResources = STATUS_INSUFFICIENT_RESOURCES;
    // The pool faults count allocations from the start of the open. The first is the record and
    // the second the name buffer, so FailNth with 2 lets the record succeed and stops the lookup.
    // An allocation added before either one would shift these numbers.
    const Row rows[] = {
        // Before the create is marked pending: completed and returned with the same status.
        {"no pool for the record", [](Bench&) { nt::faults::FailNth(nt::faults::Site::Pool, 1); }, kNoResources,
         kNoResources},
        {"no packet pool", [](Bench&) { nt::faults::FailNth(nt::faults::Site::PacketPool, 1); }, kNoResources,
         kNoResources},
        // Every lookup failure becomes STATUS_INSUFFICIENT_RESOURCES, after the create is pending.
        {"no pool for the name", [](Bench&) { nt::faults::FailNth(nt::faults::Site::Pool, 2); }, kPending,
         kNoResources},
        {"NIC Binding missing", [](Bench& b) { b.RemoveNicBinding(); }, kPending, kNoResources},
        {"NIC Binding of type REG_EXPAND_SZ", [](Bench& b) { b.SetNicBinding(u"vesk0", REG_EXPAND_SZ); },
         kPending, kNoResources},
        {"NIC Binding of type REG_MULTI_SZ", [](Bench& b) { b.SetNicBinding(u"vesk0", REG_MULTI_SZ); }, kPending,
         kNoResources},
        // NdisOpenAdapter's own status, unchanged.
        {"NIC Binding empty", [](Bench& b) { b.SetNicBinding(u""); }, kPending, NDIS_STATUS_ADAPTER_NOT_FOUND},
        {"no such adapter", [](Bench& b) { b.SetNicBinding(u"vesk9"); }, kPending, NDIS_STATUS_ADAPTER_NOT_FOUND},
        // A WAN adapter is bound and then refused: medium_test.cpp.
        {"adapter neither 802.3 nor WAN",
         [](Bench& b) {
             // The adapter exists and is found by name, so the open gets as far as the choice of
             // medium and fails there, unlike the row above it.
             ndis::AdapterOptions options;
             options.medium = NdisMediumFddi;
             b.AddAdapter(u"fddi0", options);
             b.SetNicBinding(u"fddi0");
         },
         kPending, NDIS_STATUS_UNSUPPORTED_MEDIA},
        {"adapter fails the open at once",
         [](Bench& b) { b.Adapter().PlanNext(Op::Open, Plan{Finish::Now, NDIS_STATUS_OPEN_FAILED}); }, kPending,
         NDIS_STATUS_OPEN_FAILED},
        {"adapter fails the open on another processor before NdisOpenAdapter returns",
         [](Bench& b) { b.Adapter().PlanNext(Op::Open, Plan{Finish::BeforeReturn, NDIS_STATUS_RESOURCES, 1}); },
         kPending, NDIS_STATUS_RESOURCES},
        {"adapter pends the open and fails it later",
         [](Bench& b) { b.Adapter().PlanNext(Op::Open, Plan{Finish::Pend}); }, kPending, NDIS_STATUS_OPEN_FAILED,
         [](Bench& b) { ASSERT_TRUE(b.Adapter().CompleteOpen(NDIS_STATUS_OPEN_FAILED, 1).ok()); }},
        // A failure NDIS reports with a status of the success class frees the record all the same, so
        // the create fails: passed on unchanged, it would give the caller a handle to freed memory.
        {"adapter fails the open at once with a non-error status",
         [](Bench& b) { b.Adapter().PlanNext(Op::Open, Plan{Finish::Now, NDIS_STATUS_NOT_ACCEPTED}); }, kPending,
         NDIS_STATUS_FAILURE},
        {"adapter pends the open and fails it later with a non-error status",
         [](Bench& b) { b.Adapter().PlanNext(Op::Open, Plan{Finish::Pend}); }, kPending, NDIS_STATUS_FAILURE,
         [](Bench& b) { ASSERT_TRUE(b.Adapter().CompleteOpen(NDIS_STATUS_NOT_ACCEPTED, 1).ok()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        // Faults and plans are set after the driver has loaded and just before the open, because
        // they apply to the next matching operation.
        row.setup(bench);
        // The callback runs between the return of DispatchCreate and the end of the open. In the
        // pended rows nothing else finishes the create, so the adapter's completion has to be made
        // from here.
        const ObservedOpen open = OpenObserved(bench, [&](const testbench::DispatchReturn& create) {
            // Rows without this step leave the function empty, and calling an empty std::function
            // throws.
            if (!row.later) return;
            // Shows that the adapter really pended the open. Had the create been completed
            // already, the row would only repeat the immediate failure.
            EXPECT_FALSE(create.completedOnReturn);
            row.later(bench);
        });
        // Must stop the test here, since the next check reads through the optional.
        ASSERT_TRUE(open.create.has_value()) << "the create did not reach the driver";
        EXPECT_EQ(open.create->returned, row.returned);
        EXPECT_EQ(open.handle.Status(), row.status);
        // Disarmed before anything is counted, so a fault that was not used up cannot disturb the
        // rest of the row.
        nt::faults::Clear();
        // The record and the name buffer are both pool blocks, so zero covers the two. The packet
        // pool and the binding have counters of their own below.
        EXPECT_EQ(DriverBlocks(), 0u);
        EXPECT_EQ(ndis::AllocatedPacketPools(), 0u);
        EXPECT_EQ(ndis::OpenBindings(), 0u);
        // A failed create must not leave a file object or a handle behind either.
        const auto left = testbench::Outstanding();
        EXPECT_EQ(left.files, 0u);
        EXPECT_EQ(left.handles, 0u);
    }
}

TEST(Open, ThatSucceedsBeforeNdisOpenAdapterReturnsIsCompletedInsideDispatchCreateWhichReturnsPending) {
    struct Row {
        const char* name;
        std::function<void(Bench&)> setup;
    };
    const Row rows[] = {
        {"802.3 adapter, open finished at once", [](Bench&) {}},
        {"open completed on another processor before NdisOpenAdapter returns",
         [](Bench& b) { b.Adapter().PlanNext(Op::Open, Plan{Finish::BeforeReturn, NDIS_STATUS_SUCCESS, 1}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        row.setup(bench);
        const ObservedOpen open = OpenObserved(bench);
        ASSERT_TRUE(open.create.has_value());
        EXPECT_EQ(open.create->returned, STATUS_PENDING);
        EXPECT_TRUE(open.create->completedOnReturn);
        const auto& handle = open.handle;
        ASSERT_EQ(handle.Status(), STATUS_SUCCESS);
        EXPECT_EQ(DriverBlocks(), 1u) << "the name buffer is freed, the record stays";
        EXPECT_EQ(ndis::OpenBindings(), 1u);
        testbench::VeskClient client(handle.Value());
        EXPECT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    }
}

TEST(Open, ThatTheAdapterPendsCompletesWhenTheAdapterFinishesIt) {
    Bench bench;
    auto& adapter = bench.Adapter();
    // The plan applies to the next open only, so it has to be in place before the handle is
    // opened.
    adapter.PlanNext(Op::Open, Plan{Finish::Pend});
    const ObservedOpen open = OpenObserved(bench, [&](const testbench::DispatchReturn& create) {
        EXPECT_EQ(create.returned, STATUS_PENDING);
        EXPECT_FALSE(create.completedOnReturn);
        // The one block left is the record, which the completion still needs. The name is needed
        // only during the NdisOpenAdapter call, so it must not wait for the adapter.
        EXPECT_EQ(DriverBlocks(), 1u) << "the name buffer is freed when NdisOpenAdapter returns";
        // Finishes the open from inside the callback; the success checked below is the status
        // given here.
        EXPECT_TRUE(adapter.CompleteOpen(NDIS_STATUS_SUCCESS, 1).ok());
    });
    ASSERT_TRUE(open.create.has_value());
    const auto& handle = open.handle;
    ASSERT_EQ(handle.Status(), STATUS_SUCCESS);
    testbench::VeskClient client(handle.Value());
    EXPECT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    EXPECT_EQ(adapter.OpenBindings().size(), 1u);
}

TEST(Open, ANewHandleStartsIdleWithAllFourBlocksFreeAndNothingSet) {
    Bench bench;
    auto client = bench.Open();
    // This is the driver's own record and not a copy, so it may be read only while the client
    // keeps its handle open.
    const OPEN_CONTEXT& open = *ContextOf(client.Handle());
    // Through this pointer the record reaches the state that all handles of the device share.
    EXPECT_EQ(open.DeviceExtension, bench.Driver()->DeviceObject->DeviceExtension);
    EXPECT_NE(open.BindingHandle, NO_BINDING);
    EXPECT_NE(open.PacketPool, nullptr);
    EXPECT_EQ(open.PendingCount, 0);
    // KeReadStateEvent takes a non-const pointer but only reads the state, so the cast changes
    // nothing in the record.
    EXPECT_NE(KeReadStateEvent(const_cast<PKEVENT>(&open.IdleEvent.Event)), 0) << "the gate is idle";
    EXPECT_TRUE(IsListEmpty(&open.ReadQueue));
    EXPECT_TRUE(IsListEmpty(&open.ResetQueue));
    // The four blocks, block 0 first.
    const LIST_ENTRY* link = open.RequestFreeList.Flink;
    // Walks the list and the array in step, so it checks the order as well as the membership.
    for (const REQUEST_BLOCK& block : open.RequestBlocks) {
        EXPECT_EQ(link, &block.Link);
        link = link->Flink;
    }
    // The list is circular. Being back at the head after the last block proves that nothing else
    // is linked in and that no block is missing.
    EXPECT_EQ(link, &open.RequestFreeList);
    EXPECT_FALSE(open.Closing);
    EXPECT_FALSE(open.AcceptAll);
    const UCHAR zeros[ETHERNET_ADDRESS_SIZE] = {};
    EXPECT_EQ(std::memcmp(open.StationAddress, zeros, sizeof zeros), 0);
    const OPEN_STATISTICS none{};
    // Compared as one piece of memory, so a counter that did not start at zero fails the test
    // whichever it is.
    EXPECT_EQ(std::memcmp(&open.Stats, &none, sizeof none), 0);
}

TEST(Open, TwoOpensOnOneAdapterAreIndependentBindings) {
    Bench bench;
    auto& adapter = bench.Adapter();
    auto first = bench.Open();
    auto second = bench.Open();
    EXPECT_EQ(adapter.OpenBindings().size(), 2u);
    // Each handle has a packet pool of its own, so one that uses up its packets cannot starve the
    // other.
    EXPECT_EQ(ndis::AllocatedPacketPools(), 2u);
    const OPEN_CONTEXT& a = *ContextOf(first.Handle());
    const OPEN_CONTEXT& b = *ContextOf(second.Handle());
    EXPECT_NE(a.BindingHandle, b.BindingHandle);
    EXPECT_NE(a.PacketPool, b.PacketPool);

    // Only the first sets a filter, a station address and accept-all, and sends.
    ASSERT_EQ(first.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    // A locally administered unicast address: of the two lowest bits of the first byte, 0x02 sets
    // only the local one. It is not all zeros, so it can be told from an address that was never
    // set.
    const testbench::MacAddress station{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(first.SetStationAddress(station), STATUS_SUCCESS);
    ASSERT_EQ(first.AcceptAll(true), STATUS_SUCCESS);
    const auto frame = Frame(60);
    ASSERT_EQ(first.Write(frame).status, STATUS_SUCCESS);
    auto reached = adapter.IndicateAndWait(frame);
    ASSERT_TRUE(reached.ok());
    // The value counts the bindings the frame was delivered to. Both are open on this adapter, so
    // 2 would mean that the first handle's filter had leaked into the second.
    EXPECT_EQ(reached.value(), 1u) << "the second binding's filter is still 0";

    // Both addresses are read straight from the records, which catches a setting kept in shared
    // state even if no request would show it.
    EXPECT_EQ(std::memcmp(a.StationAddress, station.data(), 6), 0);
    const UCHAR zeros[ETHERNET_ADDRESS_SIZE] = {};
    EXPECT_EQ(std::memcmp(b.StationAddress, zeros, 6), 0);
    EXPECT_TRUE(a.AcceptAll);
    EXPECT_FALSE(b.AcceptAll);
    const OPEN_STATISTICS firstStats = first.Statistics();
    const OPEN_STATISTICS secondStats = second.Statistics();
    EXPECT_EQ(firstStats.SendsIssued, 1u);
    // The first handle was already promiscuous when it wrote its frame, yet the count is 1: the
    // frame the adapter indicated is counted and the handle's own send is not.
    EXPECT_EQ(firstStats.FramesIndicated, 1u);
    // Zeros here show that the counters belong to the handle and not to the adapter or the device.
    EXPECT_EQ(secondStats.SendsIssued, 0u);
    EXPECT_EQ(secondStats.FramesIndicated, 0u);
}

}  // namespace
}  // namespace vesk::driver_test

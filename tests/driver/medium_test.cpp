// The medium NDIS selects: the open offers 802.3 and WAN, and a binding NDIS makes on a WAN
// adapter is closed again and the create fails, however the open and the close finish.
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <functional>
#include <optional>

#include "driver/support.hpp"
#include "ndis/control.hpp"
#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

using adapters::Op;
using adapters::Plan;
using ndis::Finish;
using testbench::Bench;

adapters::ScriptedAdapter& AddWanAdapter(Bench& bench) {
    ndis::AdapterOptions options;
    options.medium = NdisMediumWan;
    auto& adapter = bench.AddAdapter(u"wan0", options);
    bench.SetNicBinding(u"wan0");
    return adapter;
}

// What a refused open leaves: the adapter saw one open and one close and no frame, and nothing of
// the driver's or NDIS's is left.
void ExpectRefusedAndGone(const adapters::ScriptedAdapter& adapter,
                          const client::Result<client::Handle>& handle) {
    EXPECT_EQ(handle.Status(), MEDIUM_REFUSED_STATUS);
    if (handle.Ok()) {
        // A handle on the WAN binding would send 802.3 frames to the adapter.
        testbench::VeskClient client(handle.Value());
        (void)client.Write(Frame(60));
    }
    EXPECT_EQ(adapter.Opens().size(), 1u);
    EXPECT_EQ(adapter.Closes().size(), 1u);
    EXPECT_TRUE(adapter.Sent().empty()) << "802.3 frames reached the WAN adapter";
    EXPECT_TRUE(adapter.OpenBindings().empty());
    testbench::WaitForCloses();
    EXPECT_EQ(DriverBlocks(), 0u);
    EXPECT_EQ(ndis::AllocatedPacketPools(), 0u);
    EXPECT_EQ(ndis::OpenBindings(), 0u);
    EXPECT_EQ(testbench::Outstanding().files, 0u);
}

TEST(Medium, AWanBindingIsClosedAgainAndTheCreateFailsHoweverTheOpenAndTheCloseFinish) {
    struct Row {
        const char* name;
        std::optional<Plan> open, close;  // empty: at once, with success
        bool closeCompletedLater;         // the close pends until the test completes it
    };
    const Plan beforeReturn{Finish::BeforeReturn, NDIS_STATUS_SUCCESS, 1};
    const Row rows[] = {
        {"open and close at once", {}, {}, false},
        {"the close pends", {}, Plan{Finish::Pend}, true},
        {"the close completes on another processor before NdisCloseAdapter returns", {}, beforeReturn, false},
        {"the close fails", {}, Plan{Finish::Now, NDIS_STATUS_FAILURE}, false},
        {"the open completes on another processor before NdisOpenAdapter returns", beforeReturn, {}, false},
        {"the open completes on another processor and the close pends", beforeReturn, Plan{Finish::Pend},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        auto& adapter = AddWanAdapter(bench);
        if (row.open) adapter.PlanNext(Op::Open, *row.open);
        if (row.close) adapter.PlanNext(Op::Close, *row.close);
        const ObservedOpen open = OpenObserved(bench, [&](const testbench::DispatchReturn& create) {
            if (!row.closeCompletedLater) return;
            EXPECT_FALSE(create.completedOnReturn);
            EXPECT_TRUE(adapter.CompleteClose(NDIS_STATUS_SUCCESS, 1).ok());
        });
        ASSERT_TRUE(open.create.has_value());
        EXPECT_EQ(open.create->returned, STATUS_PENDING);
        ExpectRefusedAndGone(adapter, open.handle);
    }
}

TEST(Medium, AWanOpenThatTheAdapterPendsIsEndedByTheCreateOnceTheAdapterFinishesIt) {
    // The create waits for the open to finish, then closes the binding at PASSIVE_LEVEL.
    for (const bool closePends : {false, true}) {
        SCOPED_TRACE(closePends ? "the close pends" : "the close finishes at once");
        Bench bench;
        auto& adapter = AddWanAdapter(bench);
        adapter.PlanNext(Op::Open, Plan{Finish::Pend});
        if (closePends) adapter.PlanNext(Op::Close, Plan{Finish::Pend});
        ObservedOpen open;
        Background opener([&] { open = OpenObserved(bench); });
        ASSERT_TRUE(Eventually([&] { return adapter.Pending(Op::Open) == 1 || opener.Done(); }));
        ASSERT_TRUE(adapter.CompleteOpen(NDIS_STATUS_SUCCESS, 1).ok());
        if (closePends) {
            ASSERT_TRUE(Eventually([&] { return adapter.Pending(Op::Close) == 1 || opener.Done(); }));
            ASSERT_TRUE(adapter.CompleteClose(NDIS_STATUS_SUCCESS, 1).ok());
        }
        opener.Join();
        ASSERT_TRUE(open.create.has_value());
        EXPECT_EQ(open.create->returned, STATUS_PENDING);
        ExpectRefusedAndGone(adapter, open.handle);
    }
}

TEST(Medium, AWanOpenThatTheAdapterFailsLaterFailsWithTheAdaptersStatus) {
    Bench bench;
    auto& adapter = AddWanAdapter(bench);
    adapter.PlanNext(Op::Open, Plan{Finish::Pend});
    ObservedOpen open;
    Background opener([&] { open = OpenObserved(bench); });
    ASSERT_TRUE(Eventually([&] { return adapter.Pending(Op::Open) == 1 || opener.Done(); }));
    ASSERT_TRUE(adapter.CompleteOpen(NDIS_STATUS_OPEN_FAILED, 1).ok());
    opener.Join();
    EXPECT_EQ(open.handle.Status(), NDIS_STATUS_OPEN_FAILED);
    EXPECT_TRUE(adapter.Closes().empty()) << "a failed open has no binding to close";
    EXPECT_EQ(DriverBlocks(), 0u);
    EXPECT_EQ(ndis::OpenBindings(), 0u);
}

}  // namespace
}  // namespace vesk::driver_test

// Adapter removal on 5.1 and later: NDIS unbinds every handle's binding. The handle stays open but
// unbound: its parked reads end, what is in flight at the adapter finishes first, the packet
// filter goes to 0, the binding is closed (pended or not), and every later read, write and control
// request fails at once with NDIS_STATUS_ADAPTER_REMOVED; cleanup and close then only free.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "driver/support.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/completion.hpp"
#include "testbench/unbind_watch.hpp"

namespace vesk::driver_test {
namespace {

using adapters::Op;
using adapters::Plan;
using ndis::Finish;
using testbench::Bench;
using testbench::BenchOptions;
using testbench::VeskClient;

constexpr NTSTATUS kRemoved = NDIS_STATUS_ADAPTER_REMOVED;

// Removes the bench's adapter on a thread of its own; the test completes what pends meanwhile.
class Removal {
public:
    explicit Removal(adapters::ScriptedAdapter& adapter) : thread_([&adapter] { adapter.Deregister(); }) {}
    // Waits (with a deadline) until the removal has ended. When it still waits, the binding was
    // not closed: that fails the test, and closing `client` closes the binding so the removal ends.
    bool Ended(VeskClient& client) {
        if (Eventually([this] { return thread_.Done(); })) return true;
        ADD_FAILURE() << "the removal still waits: the unbind did not close the binding";
        (void)client.Close();
        return false;
    }

private:
    Background thread_;
};

// Every request of an unbound handle fails at once with kRemoved and reaches no adapter.
void ExpectEveryRequestRefused(VeskClient& client, adapters::ScriptedAdapter& adapter) {
    // A pended close ends the unbind in its completion, which tells NDIS first and gives the
    // unbind's hold of the handle back after: the removal may have ended before that.
    ASSERT_TRUE(Eventually([&] { return ReadNoFence(&ContextOf(client.Handle())->PendingCount) == 0; }))
        << "the unbind still holds the handle";
    const std::size_t oids = adapter.Oids().size();
    std::vector<std::uint8_t> buffer(100);
    client::Overlapped read;
    EXPECT_EQ(client.ReadAsync(buffer, read), kRemoved);
    EXPECT_EQ(read.Wait().status, kRemoved);
    client::Overlapped write;
    EXPECT_EQ(client.WriteAsync(Frame(60), write), kRemoved);
    EXPECT_EQ(write.Wait().status, kRemoved);
    std::vector<std::uint8_t> statistics(OPEN_STATISTICS_SIZE);
    EXPECT_EQ(client.Control(IOCTL_GET_STATISTICS, statistics, statistics).status, kRemoved);
    EXPECT_EQ(client.QueryOid(OID_GEN_LINK_SPEED, 4).io.status, kRemoved);
    EXPECT_EQ(client.Reset(), kRemoved);
    EXPECT_EQ(client.AcceptAll(true), kRemoved);
    EXPECT_EQ(adapter.Oids().size(), oids);
    EXPECT_TRUE(adapter.Resets().empty());
    EXPECT_EQ(ReadNoFence(&ContextOf(client.Handle())->PendingCount), 0);
}

TEST(Unbind, RemovingTheAdapterUnbindsAnOpenHandleWhichThenRefusesEverythingAndClosesCleanly) {
    // The unbind's filter request and its close each finish at once, before return or pended.
    struct Row {
        const char* name;
        Plan filter;
        Plan close;
    } rows[] = {
        {"at once", {}, {}},
        {"before return", {Finish::BeforeReturn, {}, 1}, {Finish::BeforeReturn, {}, 1}},
        {"pended", {Finish::Pend}, {Finish::Pend}},
        {"the filter request failing", {Finish::Now, NDIS_STATUS_FAILURE}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        adapters::ScriptedAdapter& adapter = bench.Adapter();
        VeskClient client = bench.Open();
        ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_BROADCAST), STATUS_SUCCESS);
        adapter.PlanNext(Op::Request, row.filter);
        adapter.PlanNext(Op::Close, row.close);
        {
            Removal removal(adapter);
            if (row.filter.finish == Finish::Pend) {
                ASSERT_TRUE(Eventually([&] { return adapter.Pending(Op::Request) == 1; }));
                ASSERT_TRUE(adapter.CompleteRequest(std::nullopt, 1).ok());
            }
            if (row.close.finish == Finish::Pend) {
                ASSERT_TRUE(Eventually([&] { return adapter.Pending(Op::Close) == 1; }));
                ASSERT_TRUE(adapter.CompleteClose(NDIS_STATUS_SUCCESS, 1).ok());
            }
            ASSERT_TRUE(removal.Ended(client));
        }
        const auto filters = FilterSets(adapter);
        ASSERT_EQ(filters.size(), 2u);
        EXPECT_EQ(filters[1].data, std::vector<std::uint8_t>(4, 0)) << "the unbind zeroes the filter";
        EXPECT_EQ(adapter.Closes().size(), 1u);
        EXPECT_TRUE(adapter.OpenBindings().empty());

        ExpectEveryRequestRefused(client, adapter);
        EXPECT_EQ(client.Close(), STATUS_SUCCESS);
        EXPECT_EQ(DriverBlocks(), 0u);
        EXPECT_EQ(adapter.Closes().size(), 1u) << "the handle's close closes nothing more";
    }
}

TEST(Unbind, ParkedReadsEndWithTheRemovalAndRequestsAtTheAdapterFinishFirst) {
    Bench bench;
    adapters::ScriptedAdapter& adapter = bench.Adapter();
    VeskClient client = bench.Open();
    ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_BROADCAST), STATUS_SUCCESS);
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(100, 0xEE), std::vector<std::uint8_t>(100, 0xEE)};
    client::Overlapped reads[2];
    for (int r = 0; r < 2; ++r) ASSERT_EQ(client.ReadAsync(buffers[r], reads[r]), STATUS_PENDING);
    adapter.PlanNext(Op::Send, Plan{Finish::Pend});
    client::Overlapped write;
    ASSERT_EQ(client.WriteAsync(Frame(60), write), STATUS_PENDING);
    adapter.PlanNext(Op::Request, Plan{Finish::Pend});
    client::Overlapped query;
    auto oid = OidBuffer(OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(client.ControlAsync(IOCTL_QUERY_OID, oid, oid, query), STATUS_PENDING);

    Removal removal(adapter);
    for (int r = 0; r < 2; ++r) {
        const client::IoStatus io = reads[r].Wait();
        EXPECT_EQ(io.status, kRemoved);
        EXPECT_EQ(io.information, 0u);
        EXPECT_EQ(buffers[r], std::vector<std::uint8_t>(100, 0xEE));
    }
    // The unbind waits for the write and the query: no filter request and no close yet.
    EXPECT_EQ(FilterSets(adapter).size(), 1u);
    EXPECT_TRUE(adapter.Closes().empty());
    ASSERT_TRUE(adapter.CompleteSend(NDIS_STATUS_SUCCESS, 1).ok());
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
    ASSERT_TRUE(adapter.CompleteRequest(std::nullopt, 1).ok());
    EXPECT_EQ(query.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(OidValue(oid), 1'000'000u);
    ASSERT_TRUE(removal.Ended(client));
    EXPECT_EQ(FilterSets(adapter).size(), 2u);
    EXPECT_EQ(adapter.Closes().size(), 1u);

    // Counters stand as the requests left them; nothing was received into the flushed reads.
    const OPEN_STATISTICS& stats = ContextOf(client.Handle())->Stats;
    EXPECT_EQ(STATS_READ(stats.SendsIssued), 1u);
    EXPECT_EQ(STATS_READ(stats.SendsCompleted), 1u);
    EXPECT_EQ(STATS_READ(stats.ReadsCompleted), 0u);
    ExpectEveryRequestRefused(client, adapter);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    EXPECT_EQ(DriverBlocks(), 0u);
}

TEST(Unbind, HeldInItsWaitWhileARequestAtTheAdapterHoldsTheGateTheUnbindHasSentNothingAndGoesOnOnceItEnds) {
    // Each kind of request that holds the gate while the adapter has it.
    struct Row {
        const char* name;
        Op op;
    } rows[] = {{"a write", Op::Send}, {"a query", Op::Request}, {"a reset", Op::Reset}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ThreadWatch watch;  // installed before the machine and removed after it
        Bench bench;
        adapters::ScriptedAdapter& adapter = bench.Adapter();
        VeskClient client = bench.Open();
        ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_BROADCAST), STATUS_SUCCESS);
        adapter.PlanNext(row.op, Plan{Finish::Pend});
        const std::vector<std::uint8_t> frame = Frame(60);
        auto oid = OidBuffer(OID_GEN_LINK_SPEED, 4);
        client::Overlapped request;
        const NTSTATUS issued = row.op == Op::Send      ? client.WriteAsync(frame, request)
                                : row.op == Op::Request ? client.ControlAsync(IOCTL_QUERY_OID, oid, oid, request)
                                                        : client.ControlAsync(IOCTL_RESET, {}, {}, request);
        ASSERT_EQ(issued, STATUS_PENDING);
        ASSERT_EQ(adapter.Pending(row.op), 1u);
        const std::size_t oids = adapter.Oids().size();
        // An unbind that went on would close the binding with the request at the adapter: reported,
        // and the test goes on to say where the unbind was.
        nt::verifier::Capture capture;
        {
            // The unbinding thread is followed from the entry of the driver's handler to its return.
            testbench::UnbindWatch unbind(bench, [&] { watch.Follow(); }, [&](NDIS_STATUS) { watch.Unfollow(); });
            Removal removal(adapter);
            const bool waiting = watch.AwaitFollowedWaiting(0);
            EXPECT_TRUE(waiting) << "the unbind handler returned without waiting for the request";
            EXPECT_EQ(unbind.Entered(), 1u);
            EXPECT_EQ(unbind.Returned(), 0u);
            EXPECT_EQ(adapter.Oids().size(), oids) << "the unbind's filter request went out with the request in flight";
            EXPECT_TRUE(adapter.Closes().empty()) << "the binding was closed with the request in flight";
            EXPECT_EQ(adapter.Pending(row.op), 1u);
            // The request's hold and the unbind's; nothing enters meanwhile.
            EXPECT_EQ(ReadNoFence(&ContextOf(client.Handle())->PendingCount), 2);
            std::vector<std::uint8_t> statistics(OPEN_STATISTICS_SIZE);
            EXPECT_EQ(client.Control(IOCTL_GET_STATISTICS, statistics, statistics).status, kRemoved);

            const bool completed = row.op == Op::Send      ? adapter.CompleteSend(NDIS_STATUS_SUCCESS, 1).ok()
                                   : row.op == Op::Request ? adapter.CompleteRequest(std::nullopt, 1).ok()
                                                           : adapter.CompleteReset(NDIS_STATUS_SUCCESS, 1).ok();
            EXPECT_TRUE(completed) << "the request was no longer at the adapter";
            if (completed) {
                EXPECT_EQ(request.Wait().status, STATUS_SUCCESS);
            }
            ASSERT_TRUE(removal.Ended(client));
            EXPECT_EQ(unbind.Returned(), 1u);
        }
        for (const nt::verifier::Violation& violation : capture.Violations()) {
            ADD_FAILURE() << violation.rule << ": " << violation.detail;
        }
        const auto filters = FilterSets(adapter);
        ASSERT_EQ(filters.size(), 2u);
        EXPECT_EQ(filters[1].data, std::vector<std::uint8_t>(4, 0));
        EXPECT_EQ(adapter.Closes().size(), 1u);
        EXPECT_EQ(client.Close(), STATUS_SUCCESS);
        EXPECT_EQ(DriverBlocks(), 0u);
    }
}

TEST(Unbind, AnOpenStillPendingWhenTheRemovalBeginsEndsUnboundAndItsHandleRefusesEverything) {
    Bench bench;
    adapters::ScriptedAdapter& adapter = bench.Adapter();
    adapter.PlanNext(Op::Open, Plan{Finish::Pend});
    std::optional<Removal> removal;
    const ObservedOpen open = OpenObserved(bench, [&](const testbench::DispatchReturn& create) {
        EXPECT_EQ(create.returned, STATUS_PENDING);
        removal.emplace(adapter);
        EXPECT_TRUE(adapter.CompleteOpen(NDIS_STATUS_SUCCESS, 1).ok());
    });
    ASSERT_TRUE(removal.has_value()) << "the create did not reach the driver";
    ASSERT_EQ(open.handle.Status(), STATUS_SUCCESS);
    VeskClient client(open.handle.Value());
    ASSERT_TRUE(removal->Ended(client));
    ExpectEveryRequestRefused(client, adapter);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    EXPECT_EQ(DriverBlocks(), 0u);
}

TEST(Unbind, ARemovalWaitingLongerThanTheWaitLimitReportsWhatItWaitsFor) {
    Bench bench;
    adapters::ScriptedAdapter& adapter = bench.Adapter();
    VeskClient client = bench.Open();
    adapter.PlanNext(Op::Close, Plan{Finish::Pend});
    const nt::io::WaitLimit limit = nt::io::DefaultWaitLimit();
    nt::verifier::Capture capture;
    nt::io::SetDefaultWaitLimit(std::chrono::milliseconds(20));
    Removal removal(adapter);
    ASSERT_TRUE(Eventually([&] { return adapter.Pending(Op::Close) == 1; }));
    const bool reported = Eventually([&] { return capture.Saw("ndis.wait-limit-passed"); });
    nt::io::SetDefaultWaitLimit(limit);
    EXPECT_TRUE(reported);
    ASSERT_TRUE(adapter.CompleteClose(NDIS_STATUS_SUCCESS, 1).ok());
    ASSERT_TRUE(removal.Ended(client));
    for (const nt::verifier::Violation& violation : capture.Violations()) {
        EXPECT_EQ(violation.rule, "ndis.wait-limit-passed");
        EXPECT_NE(violation.detail.find("binding "), std::string::npos) << violation.detail;
    }
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
}

TEST(Unbind, BelowVersion51NothingUnbindsAndRemovingAnAdapterWithAHandleOpenIsAViolation) {
    BenchOptions options;
    options.machine.minorVersion = 0;
    Bench bench(options);
    VeskClient client = bench.Open();
    nt::verifier::Capture capture;
    bench.RemoveAdapter(u"vesk0");
    EXPECT_TRUE(capture.Saw("ndis.adapter-removed-with-bindings"));
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::driver_test

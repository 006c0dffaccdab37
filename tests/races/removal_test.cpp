// The adapter removed while a handle is busy: the unbind raced by the handle's reads, writes,
// control requests and frames, and by the handle's own last close. Each sweep runs its scenario
// over many seeds under the seeded scheduler; a failure prints the command that replays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit.hpp"
#include "scenarios.hpp"
#include "search.hpp"
#include "sweep.hpp"

namespace vesk::races {
namespace {

using adapters::Op;

constexpr NTSTATUS kRemoved = NDIS_STATUS_ADAPTER_REMOVED;
constexpr std::uint64_t kLocalSeeds = 100;

// The packet filter the last filter set to the adapter gave, if there was one.
std::optional<ULONG> LastFilterSet(const adapters::ScriptedAdapter& adapter) {
    std::optional<ULONG> last;
    for (const adapters::OidCall& call : adapter.Oids()) {
        if (call.oid == OID_GEN_CURRENT_PACKET_FILTER && call.type == NdisRequestSetInformation &&
            call.data.size() == 4) {
            ULONG filter = 0;
            std::memcpy(&filter, call.data.data(), 4);
            last = filter;
        }
    }
    return last;
}

// ---------------------------------------------------------------------------------------------
// Two reads, two writes, a query and a reset on their way and two frames arriving while the
// adapter goes: each request ends once, served or refused with kRemoved as its moment allows;
// the filter is zeroed and the binding closed once; then the open handle refuses everything.

void RemovalWhileBusy(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto client = OpenReceiving(run);
    if (!client) return;
    const client::Handle handle = client->Handle();
    CloseWatch closeWatch(run.Bench().Driver());
    Completer completer(run, adapter);
    adapter.SetDefault(Op::Send, ChoosePlan(run));
    adapter.SetDefault(Op::Request, ChoosePlan(run));
    adapter.SetDefault(Op::Reset, ChoosePlan(run));
    adapter.SetDefault(Op::Close, ChoosePlan(run));
    adapter.SetDefault(Op::Transfer, ChoosePlan(run));

    constexpr std::size_t kData = 60;
    BusyRequests busy;
    auto& [buffers, reads, readIssued, frames, writes, writeIssued, oid, queried, resetStatus] = busy;
    std::vector<adapters::IndicationId> indications;
    // Frames are indicated before the removal begins (nothing may be indicated once it has), and
    // reach the binding whenever the seed lets their processors run.
    for (std::uint32_t f = 0; f < 2; ++f) {
        auto id = adapter.Indicate(Frame(kBroadcast, kPeer, f, kData), f);
        if (run.Check(id.ok(), "indicating a frame")) indications.push_back(id.value());
    }
    busy.IssueWhile(handle, [&] { Worker remover("remover", [&] { adapter.Deregister(); }); });
    unsigned reached = 0;
    for (adapters::IndicationId id : indications) reached += adapter.WaitDelivered(id);

    std::uint32_t filled = 0;
    ULONG received = 0;
    for (int r = 0; r < 2; ++r) {
        const client::IoStatus result = reads[r].Wait();
        if (result.status == kRemoved) {
            run.CheckEq(result.information, 0u, "Information of a read ended by the removal");
            run.Mark(readIssued[r] == kRemoved ? "read refused unbound" : "read flushed by the unbind");
            continue;
        }
        run.CheckEq(readIssued[r], STATUS_PENDING, "a read that was not refused was parked");
        run.CheckEq(result.status, STATUS_SUCCESS, "a read's status");
        const ReadContent content = Inspect(buffers[r], result.information, kBroadcast, kPeer, kData);
        run.Check(content.wellFormed && content.id < 2, "a filled read holds a frame");
        ++filled;
        received += static_cast<ULONG>(result.information);
        run.Mark("read filled");
    }
    std::uint32_t sent = 0;
    ULONG sentBytes = 0;
    for (int w = 0; w < 2; ++w) {
        const client::IoStatus result = writes[w].Wait();
        if (result.status == kRemoved) {
            run.CheckEq(writeIssued[w], kRemoved, "a write refused unbound is refused by the dispatch routine");
            run.Mark("write refused unbound");
            continue;
        }
        run.CheckEq(result.status, STATUS_SUCCESS, "a sent write's status");
        ++sent;
        sentBytes += static_cast<ULONG>(frames[w].size());
        run.Mark("write sent");
    }
    if (queried.status == kRemoved) {
        run.Mark("query refused unbound");
    } else {
        run.CheckEq(queried.status, STATUS_SUCCESS, "the query's status");
        run.Mark("query served");
    }
    run.Check(resetStatus == STATUS_SUCCESS || resetStatus == kRemoved, "the reset's status");

    // The binding is gone and the handle open: everything is refused at once.
    run.CheckEq(LastFilterSet(adapter).value_or(1), 0u, "the unbind zeroes the filter last");
    run.CheckEq(adapter.Closes().size(), 1u, "the binding is closed once");
    run.Check(adapter.OpenBindings().empty(), "no binding is left open");
    run.CheckEq(adapter.Sent().size(), std::size_t{sent}, "frames the adapter was given");
    std::vector<std::uint8_t> late(kHeader + 10);
    run.CheckEq(client->Read(late).status, kRemoved, "a read after the removal");
    run.CheckEq(client->Write(frames[0]).status, kRemoved, "a write after the removal");
    run.CheckEq(client->Reset(), kRemoved, "a reset after the removal");
    run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the unbound handle");
    completer.Stop();
    run.CheckEq(adapter.Closes().size(), 1u, "the close of an unbound handle closes nothing");

    if (!run.Check(closeWatch.Seen(), "the close request reached the driver")) return;
    const OPEN_STATISTICS counters = closeWatch.Counters();
    run.CheckEq(counters.ReadsCompleted, filled, "ReadsCompleted");
    run.CheckEq(counters.BytesReceived, received, "BytesReceived");
    run.CheckEq(counters.SendsIssued, sent, "SendsIssued");
    run.CheckEq(counters.SendsCompleted, sent, "SendsCompleted");
    run.CheckEq(counters.BytesSent, sentBytes, "BytesSent");
    run.Check(counters.FramesIndicated <= reached, "FramesIndicated counts only frames that reached the binding");
    run.Check(filled + counters.FramesDropped <= counters.FramesIndicated, "frames filled and dropped were indicated");
}

Scenario RemovalWhileBusyScenario() {
    Scenario scenario;
    scenario.name = "removal-while-busy";
    scenario.tuning.expectedSteps = 260;
    scenario.marks = {"read refused unbound", "read flushed by the unbind", "read filled", "write sent",
                      "write refused unbound", "query served", "query refused unbound"};
    scenario.body = RemovalWhileBusy;
    return scenario;
}

// ---------------------------------------------------------------------------------------------
// The adapter removed while the handle's last close runs, a read parked and a query pended: the
// unbind and the close of the handle each find the binding or leave it to the other; it is
// closed once, nothing is left, and every request ends once.

void RemovalDuringClose(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto client = OpenReceiving(run);
    if (!client) return;
    Completer completer(run, adapter);
    adapter.SetDefault(Op::Request, ChoosePlan(run));
    adapter.SetDefault(Op::Close, ChoosePlan(run));

    std::vector<std::uint8_t> buffer(kHeader + 100);
    client::Overlapped read;
    run.CheckEq(client->ReadAsync(buffer, read), STATUS_PENDING, "the read is parked");
    std::vector<std::uint8_t> oid = LinkSpeedQuery();
    client::Overlapped query;
    const NTSTATUS queryIssued = client->ControlAsync(IOCTL_QUERY_OID, oid, oid, query);
    run.Check(queryIssued == STATUS_PENDING, "the query is admitted");
    {
        Worker closer("closer", [&] { run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle"); });
        Worker remover("remover", [&] { adapter.Deregister(); });
    }
    const client::IoStatus readEnd = read.Wait();
    run.CheckEq(readEnd.information, 0u, "Information of the ended read");
    if (readEnd.status == kRemoved) {
        run.Mark("read ended by the unbind");
    } else {
        run.CheckEq(readEnd.status, STATUS_CANCELLED, "the read ends by the unbind or by cleanup");
        run.Mark("read ended by cleanup");
    }
    run.CheckEq(query.Wait().status, STATUS_SUCCESS, "the query admitted before the removal is served");
    completer.Stop();

    run.CheckEq(adapter.Closes().size(), 1u, "the binding is closed once");
    run.Check(adapter.OpenBindings().empty(), "no binding is left open");
    run.CheckEq(LastFilterSet(adapter).value_or(1), 0u, "the filter is zeroed last");
}

Scenario RemovalDuringCloseScenario() {
    Scenario scenario;
    scenario.name = "removal-during-close";
    scenario.tuning.expectedSteps = 200;
    scenario.marks = {"read ended by the unbind", "read ended by cleanup"};
    scenario.body = RemovalDuringClose;
    return scenario;
}

// A run of these scenarios takes a whole machine with a driver, an adapter and its removal: a sweep
// makes at most kLocalSeeds seeds per strategy whatever VESK_SEEDS asks, so that the CI's long
// sweeps stay within its time (VESK_FIRST_SEED still moves a soak's chunks along).
void ExpectCappedSweepPasses(const Scenario& scenario) {
    PlanOrError planned = PlanFromEnvironment(kLocalSeeds);
    ASSERT_TRUE(planned.error.empty()) << planned.error;
    planned.plan.seeds = std::min(planned.plan.seeds, kLocalSeeds);
    const SweepResult result = Sweep(scenario, planned.plan);
    if (result.failure) {
        ADD_FAILURE() << FailureText(scenario.name, *result.failure);
        return;
    }
    // Each scenario reaches each of its marks within a few dozen runs of either strategy.
    if (planned.plan.replay || result.runs < 100) return;
    for (const std::string& mark : result.marksMissed) {
        ADD_FAILURE() << scenario.name << ": no run reached '" << mark << "' in " << result.runs << " runs";
    }
}

TEST(RemovalRaces, TheAdapterRemovedWhileReadsWritesRequestsAndFramesAreOnTheirWayEndsEachOnceAndLeavesTheHandleUnbound) {
    ExpectCappedSweepPasses(RemovalWhileBusyScenario());
}

TEST(RemovalRaces, TheAdapterRemovedDuringTheLastCloseIsClosedOnceByWhicheverGetsTheBindingFirst) {
    ExpectCappedSweepPasses(RemovalDuringCloseScenario());
}

TEST(RemovalRaces, AWanBindingRefusedWhileTheAdapterIsRemovedIsClosedOnceAndTheCreateFails) {
    ExpectCappedSweepPasses(MediumRefusalDuringRemovalScenario());
}

// The systematic search of these, as for the other scenarios (search_test.cpp).
TEST(Search, TheAdapterRemovedWhileRequestsAndFramesAreOnTheirWay) {
    ExpectSearchPasses(RemovalWhileBusyScenario(), 1, 1, 0);
}

TEST(Search, TheAdapterRemovedDuringTheLastClose) { ExpectSearchPasses(RemovalDuringCloseScenario(), 1, 1, 0); }

TEST(Search, AWanBindingRefusedWhileTheAdapterIsRemoved) {
    ExpectSearchPasses(MediumRefusalDuringRemovalScenario(), 1, 1, 0);
}

}  // namespace
}  // namespace vesk::races

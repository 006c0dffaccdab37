// The last close of a handle raced by the handle's own requests.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kit.hpp"
#include "ndis/standard_oids.hpp"
#include "scenarios.hpp"

namespace vesk::races {
namespace {

using adapters::Op;

bool CleanupZeroedTheFilter(adapters::ScriptedAdapter& adapter) {
    for (const adapters::OidCall& call : adapter.Oids()) {
        ULONG filter = 1;
        if (call.oid == OID_GEN_CURRENT_PACKET_FILTER && call.data.size() == 4) {
            std::memcpy(&filter, call.data.data(), 4);
            if (filter == 0) return true;
        }
    }
    return false;
}

// Stands between the I/O manager and the driver's device control, as the rest of the I/O
// manager's path would: in a run the seed holds the requests back not at all, until cleanup has
// begun, or until cleanup has begun and the gate is idle (the moment cleanup's wait can end). It
// notes how many requests reached the driver after cleanup had set Closing.
struct ControlEntry {
    PDRIVER_DISPATCH next = nullptr;
    unsigned hold = 0;                 // 0: none, 1: until Closing, 2: until Closing and an idle gate
    std::atomic<unsigned> arrived{0};  // requests that reached this routine
    unsigned afterClosing = 0;
};
ControlEntry g_controlEntry;

NTSTATUS NTAPI DelayControlEntry(PDEVICE_OBJECT device, PIRP irp) {
    auto* open = static_cast<POPEN_CONTEXT>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
    ++g_controlEntry.arrived;
    const unsigned hold = g_controlEntry.hold;
    while (hold >= 1 && !ReadBooleanNoFence(&open->Closing)) Yield();
    while (hold == 2 && ReadNoFence(&open->PendingCount) != 0) Yield();
    if (ReadBooleanNoFence(&open->Closing)) ++g_controlEntry.afterClosing;
    return g_controlEntry.next(device, irp);
}

// ---------------------------------------------------------------------------------------------
// Four OID queries issued while the last close runs: they may reach the driver while cleanup
// waits for a pended write, and may hold every request block when cleanup wants one.

void ControlDuringCleanup(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto client = OpenReceiving(run);
    if (!client) return;
    const client::Handle handle = client->Handle();
    PDRIVER_OBJECT driver = run.Bench().Driver();
    g_controlEntry.next = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    g_controlEntry.hold = run.Choose(3);
    g_controlEntry.arrived = 0;
    g_controlEntry.afterClosing = 0;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DelayControlEntry;
    CloseWatch closeWatch(driver);
    Completer completer(run, adapter);
    // The queries and cleanup's filter request; pended more often than not, so that they hold
    // their blocks for a while.
    adapter.SetDefault(Op::Request,
                       run.Chance(3) ? ChoosePlan(run) : adapters::Plan{.finish = ndis::Finish::Pend});
    // A write pended at the adapter, or not: with it cleanup has to wait for the gate.
    adapter.PlanNext(Op::Send, adapters::Plan{.finish = run.Chance(2) ? ndis::Finish::Pend : ndis::Finish::Now});

    const std::vector<std::uint8_t> frame = Frame(kPeer, kStation, 1, 46);
    client::Overlapped write;
    run.CheckEq(client->WriteAsync(frame, write), STATUS_PENDING, "the write went to NdisSend");

    // Four queries from four threads, and the close once as many of them as the seed picks are on
    // their way: a query that got hold of the handle before the close may reach the driver at any
    // point of cleanup.
    constexpr int kQueries = 4;
    std::vector<std::vector<std::uint8_t>> oids(kQueries, LinkSpeedQuery());
    client::Overlapped queries[kQueries];
    NTSTATUS issued[kQueries] = {};
    {
        std::vector<std::unique_ptr<Worker>> controllers;
        for (int q = 0; q < kQueries; ++q) {
            controllers.push_back(std::make_unique<Worker>("controller", [&, q] {
                issued[q] = client::DeviceIoControl(handle, IOCTL_QUERY_OID, oids[q].data(),
                                                    static_cast<ULONG>(oids[q].size()), oids[q].data(),
                                                    static_cast<ULONG>(oids[q].size()), queries[q]);
            }));
        }
        const unsigned onTheirWay = run.Choose(kQueries + 1);
        while (g_controlEntry.arrived.load() < onTheirWay) Yield();
        for (unsigned wait = run.Choose(8); wait != 0; --wait) Pause();
        run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
    }
    const client::IoStatus written = write.Wait();
    run.CheckEq(written.status, STATUS_SUCCESS, "the write completes once its send does");

    int refused = 0;
    for (int q = 0; q < kQueries; ++q) {
        const client::IoStatus result = queries[q].Wait();
        if (result.status == STATUS_INVALID_HANDLE) {
            run.CheckEq(issued[q], STATUS_INVALID_HANDLE, "a query after the handle went never reached the driver");
            run.Mark("query came after the handle was closed");
            continue;
        }
        if (result.status == STATUS_UNSUCCESSFUL) {
            run.CheckEq(issued[q], STATUS_UNSUCCESSFUL, "a query refused for want of a block");
            ++refused;
            run.Mark("query found every request block taken");
            continue;
        }
        run.CheckEq(issued[q], STATUS_PENDING, "an admitted query pends");
        run.CheckEq(result.status, STATUS_SUCCESS, "an admitted query's status");
        run.CheckEq(QueriedValue(oids[q]), 1'000'000u, "the link speed an admitted query returns");
    }
    completer.Stop();
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = g_controlEntry.next;

    if (g_controlEntry.afterClosing != 0) run.Mark("query served after cleanup began");
    // Four queries and cleanup's request compete for four blocks: at most one goes without.
    const bool cleanupHadBlock = CleanupZeroedTheFilter(adapter);
    if (!cleanupHadBlock) run.Mark("cleanup found every request block taken");
    run.Check(refused + (cleanupHadBlock ? 0 : 1) <= 1, "more requests refused than blocks were missing");
    if (run.Check(closeWatch.Seen(), "the close request reached the driver")) {
        run.CheckEq(closeWatch.Counters().SendsIssued, 1u, "SendsIssued");
        run.CheckEq(closeWatch.Counters().SendsCompleted, 1u, "SendsCompleted");
    }
    run.Check(adapter.OpenBindings().empty(), "the binding is closed, whether or not the filter was zeroed");
}

// ---------------------------------------------------------------------------------------------
// The last close while two reads, two writes, a query and a reset are on their way and two frames
// arrive: every request ends once, with a status its moment allows.

void CloseWhileBusy(Run& run) {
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

    constexpr std::size_t kData = 60;
    BusyRequests busy;
    auto& [buffers, reads, readIssued, frames, writes, writeIssued, oid, queried, resetStatus] = busy;
    std::vector<adapters::IndicationId> indications;
    busy.IssueWhile(handle, [&] {
        for (std::uint32_t f = 0; f < 2; ++f) {
            auto id = adapter.Indicate(Frame(kBroadcast, kPeer, f, kData), f);
            if (run.Check(id.ok(), "indicating a frame")) indications.push_back(id.value());
        }
        run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
    });
    unsigned reached = 0;
    for (adapters::IndicationId id : indications) reached += adapter.WaitDelivered(id);

    std::uint32_t filled = 0;
    ULONG received = 0;
    bool frameTaken[2] = {false, false};
    for (int r = 0; r < 2; ++r) {
        const client::IoStatus result = reads[r].Wait();
        if (result.status == STATUS_INVALID_HANDLE) {
            run.Mark("request came after the handle was closed");
        } else if (result.status == STATUS_UNSUCCESSFUL) {
            run.CheckEq(result.information, 0u, "Information of a read refused at closing");
            run.CheckEq(readIssued[r], STATUS_UNSUCCESSFUL, "a refused read is refused by the dispatch routine");
            run.Mark("read refused at closing");
        } else if (result.status == STATUS_CANCELLED) {
            run.CheckEq(result.information, 0u, "Information of a flushed read");
            run.Mark("read flushed by cleanup");
        } else {
            run.CheckEq(result.status, STATUS_SUCCESS, "a read's status");
            const ReadContent content = Inspect(buffers[r], result.information, kBroadcast, kPeer, kData);
            run.Check(content.wellFormed && content.id < 2, "a filled read holds a frame");
            run.CheckEq(result.information, kHeader + kData, "Information of a filled read");
            if (content.id < 2) {
                run.Check(!frameTaken[content.id], "one frame filled two reads");
                frameTaken[content.id] = true;
            }
            ++filled;
            received += static_cast<ULONG>(result.information);
            run.Mark("read filled");
        }
    }
    std::uint32_t sent = 0;
    ULONG sentBytes = 0;
    for (int w = 0; w < 2; ++w) {
        const client::IoStatus result = writes[w].Wait();
        if (result.status == STATUS_INVALID_HANDLE) continue;
        if (result.status == STATUS_UNSUCCESSFUL) {
            run.CheckEq(writeIssued[w], STATUS_UNSUCCESSFUL, "a write refused at closing");
            run.Mark("write refused at closing");
            continue;
        }
        run.CheckEq(result.status, STATUS_SUCCESS, "a sent write's status");
        run.CheckEq(result.information, 0u, "Information of a write");
        ++sent;
        sentBytes += static_cast<ULONG>(frames[w].size());
        run.Mark("write sent");
    }
    if (queried.status != STATUS_INVALID_HANDLE) {
        run.CheckEq(queried.status, STATUS_SUCCESS, "the query's status");
        run.CheckEq(QueriedValue(oid), 1'000'000u, "the link speed the query returns");
        run.Mark("query served while closing");
    }
    run.Check(resetStatus == STATUS_SUCCESS || resetStatus == STATUS_INVALID_HANDLE, "the reset's status");
    completer.Stop();

    if (!run.Check(closeWatch.Seen(), "the close request reached the driver")) return;
    const OPEN_STATISTICS counters = closeWatch.Counters();
    run.CheckEq(counters.ReadsCompleted, filled, "ReadsCompleted");
    run.CheckEq(counters.BytesReceived, received, "BytesReceived");
    run.CheckEq(counters.SendsIssued, sent, "SendsIssued");
    run.CheckEq(counters.SendsCompleted, sent, "SendsCompleted");
    run.CheckEq(counters.BytesSent, sentBytes, "BytesSent");
    run.CheckEq(adapter.Sent().size(), std::size_t{sent}, "frames the adapter was given");
    run.Check(counters.FramesIndicated <= reached, "FramesIndicated counts only frames that reached the binding");
    run.Check(filled + counters.FramesDropped <= counters.FramesIndicated, "frames filled and dropped were indicated");
    run.Check(adapter.OpenBindings().empty(), "the binding is closed");
}

}  // namespace

Scenario ControlDuringCleanupScenario() {
    Scenario scenario;
    scenario.name = "control-during-cleanup";
    scenario.tuning.expectedSteps = 340;
    scenario.marks = {"query came after the handle was closed", "query served after cleanup began"};
    // Four requests must reach the driver in the few steps between the end of cleanup's wait and
    // its taking a block (or three while cleanup's own request holds one).
    scenario.seldom = {"query found every request block taken", "cleanup found every request block taken"};
    scenario.body = ControlDuringCleanup;
    return scenario;
}

Scenario CloseWhileBusyScenario() {
    Scenario scenario;
    scenario.name = "close-while-busy";
    scenario.tuning.expectedSteps = 210;
    scenario.marks = {"request came after the handle was closed", "read refused at closing", "read flushed by cleanup",
                      "read filled", "write refused at closing", "write sent", "query served while closing"};
    scenario.body = CloseWhileBusy;
    return scenario;
}

}  // namespace vesk::races

// Parked reads raced by cancellation, by frames on several processors and by the last close.
#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "kit.hpp"
#include "scenarios.hpp"

namespace vesk::races {
namespace {

using adapters::Op;

// Every frame here has one of these two lengths, so the choice between them decides whether a read
// is filled inside the receive handler or through a transfer, which the adapter may finish later.
constexpr std::size_t kShortData = 60;   // within the lookahead (256): copied by the driver
constexpr std::size_t kLongData = 400;   // beyond it: moved by NdisTransferData

// The Information a filled read must report: the header plus as much data as fits after it. A
// 114-byte read of a 400-byte frame gives 14 + min(400, 100) = 114; with 60 data bytes it gives
// 74. `readLength` must be at least kHeader, or the unsigned subtraction wraps and nothing is cut.
std::size_t Filled(std::size_t readLength, std::size_t dataLength) {
    return kHeader + std::min(dataLength, readLength - kHeader);
}

// ---------------------------------------------------------------------------------------------
// One read, and at once: CancelIo from another thread, a frame on a processor, the last close.

void CancelReceiveCleanup(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto client = OpenReceiving(run);
    if (!client) return;
    const client::Handle handle = client->Handle();
    // The handle is closed during the race, so its counters cannot be asked for through it
    // afterwards. The watch has to stand before Close is called.
    CloseWatch closeWatch(run.Bench().Driver());
    Completer completer(run, adapter);

    const std::size_t dataLength = run.Chance(2) ? kShortData : kLongData;
    const std::vector<std::uint8_t> frame = Frame(kBroadcast, kPeer, 7, dataLength);
    // At least 100 data bytes fit, so a short frame always fits whole, while a long one may be
    // cut: a draw of 3 makes 264 bytes, which take 250 of the 400.
    std::vector<std::uint8_t> buffer(kHeader + 100 + 50 * run.Choose(10));
    // The transfer (long frames only), cleanup's filter request and the close, each timed by the seed.
    adapter.PlanNext(Op::Transfer, ChoosePlan(run));
    // Planned only now that OpenReceiving has set the filter; planned earlier, that request would
    // have used the plan up instead of cleanup's.
    adapter.PlanNext(Op::Request, ChoosePlan(run));
    adapter.PlanNext(Op::Close, ChoosePlan(run));

    // `read` and `buffer` belong to the pending request until it completes, so neither may leave
    // scope before read.Wait() below returns.
    client::Overlapped read;
    run.CheckEq(client->ReadAsync(buffer, read), STATUS_PENDING, "the read is parked");

    // Starts as a value the check below does not accept, so a canceller that never stored its
    // result is noticed. The read is parked before this thread starts, so CancelIo cannot miss it
    // by being early, only by being late.
    NTSTATUS cancelled = STATUS_PENDING;
    Worker canceller("canceller", [&] { cancelled = client::CancelIo(handle); });
    // Indicating does not wait for delivery: the frame may reach the driver before, during or
    // after the close that follows.
    auto indicated = adapter.Indicate(frame, run.Choose(2));
    run.Check(indicated.ok(), "indicating the frame");
    run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
    canceller.Join();
    const client::IoStatus result = read.Wait();
    // A failed indication has no id to wait for and counts as having reached nobody. Otherwise
    // this waits until the frame's delivery is settled, so that `reached` is final.
    const unsigned reached = indicated.ok() ? adapter.WaitDelivered(indicated.value()) : 0;
    // Stop waits for the file object to go, so it must follow Close; the close itself may have
    // pended and needed the completer.
    completer.Stop();

    // CancelIo either found the handle or came after the close had taken it away.
    run.Check(cancelled == STATUS_SUCCESS || cancelled == STATUS_INVALID_HANDLE, "CancelIo's status");
    const bool filled = result.status == STATUS_SUCCESS;
    if (filled) {
        run.CheckEq(result.information, Filled(buffer.size(), dataLength), "Information of the filled read");
        const ReadContent content = Inspect(buffer, result.information, kBroadcast, kPeer, dataLength);
        run.Check(content.wellFormed && content.id == 7, "the filled read holds the frame");
        run.CheckEq(reached, 1u, "a frame that filled a read reached the binding");
        run.Mark("read filled by the frame");
    } else {
        // Cancelled while parked, or flushed by cleanup: nothing received.
        run.CheckEq(result.status, STATUS_CANCELLED, "status of the read that got no frame");
        run.CheckEq(result.information, 0u, "Information of the read that got no frame");
        run.Mark("read ended without the frame");
    }
    if (!run.Check(closeWatch.Seen(), "the close request reached the driver")) return;
    const OPEN_STATISTICS counters = closeWatch.Counters();
    run.CheckEq(counters.ReadsCompleted, filled ? 1u : 0u, "ReadsCompleted");
    run.CheckEq(counters.BytesReceived, filled ? result.information : 0u, "BytesReceived");
    // Only an upper bound: `reached` is known after the whole race, while the counters are a
    // snapshot from the moment of the close request.
    run.Check(counters.FramesIndicated <= reached, "FramesIndicated counts only frames that reached the binding");
    run.Check(counters.FramesDropped <= counters.FramesIndicated, "FramesDropped counts only indicated frames");
    // There is a single frame, so it cannot both fill the read and be dropped.
    if (filled) run.CheckEq(counters.FramesDropped, 0u, "FramesDropped with the read filled");
    if (counters.FramesDropped == 1) run.Mark("frame dropped with no read parked");
    if (reached == 0) run.Mark("frame kept from the binding by the cleared filter");
}

// ---------------------------------------------------------------------------------------------
// A read and a CancelIo from two threads: the cancel may come before the read reaches the driver,
// before its cancel routine is set, while it is parked, or before the read is issued at all.

struct ReadEntry {
    PDRIVER_DISPATCH next = nullptr;
    PIRP irp = nullptr;
    bool cancelledOnEntry = false;
};
// Global because a dispatch routine is a plain function pointer with no context of its own. Runs
// that overlapped would overwrite each other's entry.
ReadEntry g_readEntry;

// Notes the IRP and its cancel flag before passing it on. Once the next routine has the IRP it may
// complete and be freed, so the flag could no longer be read here.
NTSTATUS NTAPI NoteReadEntry(PDEVICE_OBJECT device, PIRP irp) {
    g_readEntry.irp = irp;
    g_readEntry.cancelledOnEntry = ReadBooleanNoFence(&irp->Cancel);
    return g_readEntry.next(device, irp);
}

void CancelBeforeRoutine(Run& run) {
    auto client = OpenReceiving(run);
    if (!client) return;
    const client::Handle handle = client->Handle();
    PDRIVER_OBJECT driver = run.Bench().Driver();
    // Resets what the last run noted and saves the driver's routine. This comes before the hook is
    // installed, because the hook calls through `next`.
    g_readEntry = ReadEntry{driver->MajorFunction[IRP_MJ_READ]};
    driver->MajorFunction[IRP_MJ_READ] = NoteReadEntry;

    std::vector<std::uint8_t> buffer(kHeader + 64);
    client::Overlapped read;
    NTSTATUS issued = STATUS_SUCCESS;
    std::atomic<bool> readReturned{false};
    bool readReturnedBeforeCancel = false;
    {
        // The flag is set only after ReadAsync has returned, so seeing it true proves that the
        // read had already been issued and had pended.
        Worker reader("reader", [&] {
            issued = client->ReadAsync(buffer, read);
            readReturned = true;
        });
        Worker canceller("canceller", [&] {
            // Loaded before CancelIo, not after: a read issued behind the cancel could otherwise
            // set the flag in between and be taken for one that the cancel should have ended.
            readReturnedBeforeCancel = readReturned.load();
            run.CheckEq(client::CancelIo(handle), STATUS_SUCCESS, "CancelIo");
        });
    }
    // The block above ends only when both workers have, so no read can be on its way to the hook
    // when it is taken out.
    driver->MajorFunction[IRP_MJ_READ] = g_readEntry.next;

    run.CheckEq(issued, STATUS_PENDING, "the read went to the driver and pended");
    // Asks without waiting: a read that the cancel came too early for stays parked until the close
    // below, and a wait here would never return.
    if (read.Done()) {
        const client::IoStatus result = read.Result();
        run.CheckEq(result.status, STATUS_CANCELLED, "status of the cancelled read");
        run.CheckEq(result.information, 0u, "Information of the cancelled read");
        run.Mark(g_readEntry.cancelledOnEntry ? "cancel came before the read reached the driver"
                                              : "read cancelled in the driver");
    } else {
        // Still parked: the IRP lives until it completes. A cancel that reached it and left it
        // parked has lost it: nothing would ever complete it but the close.
        run.Check(!ReadBooleanNoFence(&g_readEntry.irp->Cancel), "a cancelled read stays parked");
        run.Check(!readReturnedBeforeCancel, "a read parked before CancelIo began survived the cancel");
        run.Mark("cancel came before the read was issued");
    }
    // Asked while the handle is still open. A read that was cancelled or is still parked must have
    // added nothing.
    const OPEN_STATISTICS counters = Statistics(*client, run);
    run.CheckEq(counters.ReadsCompleted, 0u, "ReadsCompleted");
    run.CheckEq(counters.BytesReceived, 0u, "BytesReceived");

    run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
    // Returns in either case: the read was ended by the cancel already, or cleanup flushed it
    // during the close.
    const client::IoStatus result = read.Wait();
    run.CheckEq(result.status, STATUS_CANCELLED, "the read ends cancelled, by the cancel or by cleanup");
}

// ---------------------------------------------------------------------------------------------
// Four parked reads, one CancelIo, and three frames indicated on three processors at once.

void ManyReadsCancelled(Run& run) {
    // One more read than there are frames, so at least one read must end by the cancel, and a
    // frame finds no read only when the cancel has taken some away.
    constexpr std::size_t kReads = 4;
    constexpr std::uint32_t kFrames = 3;
    auto& adapter = run.Bench().Adapter();
    auto client = OpenReceiving(run);
    if (!client) return;
    const client::Handle handle = client->Handle();
    Completer completer(run, adapter);

    std::vector<std::size_t> dataLength(kFrames);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
        dataLength[f] = run.Chance(2) ? kShortData : kLongData;
        frames.push_back(Frame(kBroadcast, kPeer, f, dataLength[f]));
        // One plan for each frame, short ones too, so that there are enough even when all three
        // are long; plans left over do no harm.
        adapter.PlanNext(Op::Transfer, ChoosePlan(run));  // taken by the long frames, in the order they run
    }
    std::vector<std::vector<std::uint8_t>> buffers;
    // Sized at once, since a pending request's Overlapped must not move. `buffers` may grow,
    // because moving an inner vector leaves its bytes where they are.
    std::vector<client::Overlapped> reads(kReads);
    for (std::size_t r = 0; r < kReads; ++r) {
        // 44 bytes cut either kind of frame to 30 data bytes, which still hold the 4-byte id; 614
        // bytes take either kind whole.
        buffers.emplace_back(kHeader + (run.Chance(2) ? 30 : 600));
        run.CheckEq(client->ReadAsync(buffers[r], reads[r]), STATUS_PENDING, "a read is parked");
    }

    std::vector<adapters::IndicationId> ids;
    {
        Worker canceller("canceller", [&] { run.CheckEq(client::CancelIo(handle), STATUS_SUCCESS, "CancelIo"); });
        for (std::uint32_t f = 0; f < kFrames; ++f) {
            auto id = adapter.Indicate(frames[f], f);
            if (run.Check(id.ok(), "indicating a frame")) ids.push_back(id.value());
        }
    }
    unsigned reached = 0;
    for (adapters::IndicationId id : ids) reached += adapter.WaitDelivered(id);
    // The handle stays open and its filter promiscuous throughout, so unlike in the scenario with
    // the close, no frame may be kept from the binding.
    run.CheckEq(reached, kFrames, "frames that reached the binding");

    std::vector<bool> frameTaken(kFrames, false);
    std::uint32_t filled = 0;
    ULONG bytes = 0;
    bool olderCancelled = false;
    // Goes in the order the reads were parked, which is what lets `olderCancelled` show that a
    // frame took a later read while the cancel was under way.
    for (std::size_t r = 0; r < kReads; ++r) {
        // Each read was parked before CancelIo began: cancelled, or filled by a frame.
        const client::IoStatus result = reads[r].Wait();
        if (result.status == STATUS_CANCELLED) {
            run.CheckEq(result.information, 0u, "Information of a cancelled read");
            olderCancelled = true;
            continue;
        }
        if (olderCancelled) run.Mark("read filled after an older one was cancelled");
        run.CheckEq(result.status, STATUS_SUCCESS, "status of a filled read");
        // The lowest byte of the little-endian id, enough for ids 0 to 2. It is checked against
        // kFrames before it is used as an index.
        const std::uint32_t id = buffers[r][kHeader];
        if (!run.Check(id < kFrames, "a filled read names a frame that was sent")) continue;
        const ReadContent content = Inspect(buffers[r], result.information, kBroadcast, kPeer, dataLength[id]);
        run.Check(content.wellFormed, "the filled read holds its frame");
        run.CheckEq(result.information, Filled(buffers[r].size(), dataLength[id]), "Information of a filled read");
        run.Check(!frameTaken[id], "one frame filled two reads");
        frameTaken[id] = true;
        ++filled;
        bytes += static_cast<ULONG>(result.information);
        run.Mark(dataLength[id] == kLongData ? "read filled by a transfer" : "read filled from the lookahead");
    }
    // Every frame has been delivered and every read has ended by now, so the counters are settled
    // and can be matched exactly.
    const OPEN_STATISTICS counters = Statistics(*client, run);
    run.CheckEq(counters.FramesIndicated, kFrames, "FramesIndicated");
    // With one read filled, for example, two of the three frames must count as dropped; cancelled
    // reads do not enter into it.
    run.CheckEq(counters.FramesDropped, kFrames - filled, "FramesDropped: every frame that filled no read");
    run.CheckEq(counters.ReadsCompleted, filled, "ReadsCompleted");
    run.CheckEq(counters.BytesReceived, bytes, "BytesReceived");
    if (filled < kFrames) run.Mark("frame dropped");
    run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
    completer.Stop();
}

// ---------------------------------------------------------------------------------------------
// One parked read cancelled from this thread while another path takes reads off ReadQueue: a
// frame on a processor, the last close's flush or the adapter's removal (the unbind's flush),
// as the seed chooses. The taker is under way before the cancel begins, so that a single
// preemption can stop the cancel between IoCancelIrp's taking of the routine and the routine's
// first look at the IRP: a taker that then completes the read anyway frees it under the routine.

enum class Taker : unsigned { Frame, Close, Removal, kCount };

void CancelWhileTaken(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto client = OpenReceiving(run);
    if (!client) return;
    const client::Handle handle = client->Handle();
    const auto taker = static_cast<Taker>(run.Choose(static_cast<unsigned>(Taker::kCount)));

    std::vector<std::uint8_t> buffer(kHeader + 100);
    client::Overlapped read;
    run.CheckEq(client->ReadAsync(buffer, read), STATUS_PENDING, "the read is parked");

    std::optional<adapters::IndicationId> indicated;
    NTSTATUS closed = STATUS_PENDING;
    NTSTATUS cancelled = STATUS_PENDING;
    {
        std::optional<Worker> other;
        if (taker == Taker::Frame) {
            auto id = adapter.Indicate(Frame(kBroadcast, kPeer, 9, kShortData), 0);
            if (run.Check(id.ok(), "indicating the frame")) indicated = id.value();
        } else if (taker == Taker::Close) {
            other.emplace("closer", [&] { closed = client->Close(); });
        } else {
            other.emplace("remover", [&] { adapter.Deregister(); });
        }
        cancelled = client::CancelIo(handle);
    }
    const client::IoStatus result = read.Wait();
    const bool reached = indicated.has_value() && adapter.WaitDelivered(*indicated) != 0;

    // CancelIo found the handle, or came after the close had taken it away.
    run.Check(cancelled == STATUS_SUCCESS || (taker == Taker::Close && cancelled == STATUS_INVALID_HANDLE),
              "CancelIo's status");
    if (result.status == STATUS_SUCCESS) {
        run.Check(taker == Taker::Frame && reached, "only a frame that reached the binding fills the read");
        run.CheckEq(result.information, Filled(buffer.size(), kShortData), "Information of the filled read");
        const ReadContent content = Inspect(buffer, result.information, kBroadcast, kPeer, kShortData);
        run.Check(content.wellFormed && content.id == 9, "the filled read holds the frame");
        run.Mark("read filled before the cancel");
    } else {
        // Cancelled, flushed by cleanup (also cancelled) or flushed by the unbind.
        const bool removed = taker == Taker::Removal && result.status == NDIS_STATUS_ADAPTER_REMOVED;
        run.Check(result.status == STATUS_CANCELLED || removed, "status of the read that got no frame");
        run.CheckEq(result.information, 0u, "Information of the read that got no frame");
        run.Mark(removed ? "read flushed by the unbind" : "read cancelled");
    }
    if (taker == Taker::Close) {
        run.CheckEq(closed, STATUS_SUCCESS, "closing the handle");
    } else {
        run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
    }
}

}  // namespace

Scenario CancelWhileTakenScenario() {
    Scenario scenario;
    scenario.name = "cancel-while-taken";
    scenario.tuning.expectedSteps = 150;
    scenario.marks = {"read filled before the cancel", "read flushed by the unbind", "read cancelled"};
    scenario.body = CancelWhileTaken;
    return scenario;
}

Scenario CancelReceiveCleanupScenario() {
    Scenario scenario;
    scenario.name = "cancel-receive-cleanup";
    scenario.tuning.expectedSteps = 170;
    // Each string must match the text given to run.Mark in the body exactly, or the mark would
    // count as never reached.
    scenario.marks = {"read filled by the frame", "read ended without the frame", "frame dropped with no read parked"};
    // The frame must come after cleanup's request has zeroed the binding's filter.
    scenario.seldom = {"frame kept from the binding by the cleared filter"};
    scenario.body = CancelReceiveCleanup;
    return scenario;
}

Scenario CancelBeforeRoutineScenario() {
    Scenario scenario;
    scenario.name = "cancel-before-routine";
    scenario.tuning.expectedSteps = 160;
    scenario.marks = {"cancel came before the read reached the driver", "read cancelled in the driver",
                      "cancel came before the read was issued"};
    scenario.body = CancelBeforeRoutine;
    return scenario;
}

Scenario ManyReadsCancelledScenario() {
    Scenario scenario;
    scenario.name = "many-reads-cancelled";
    // Frame f is indicated on processor f, so this must be at least kFrames.
    scenario.bench.machine.processors = 3;
    scenario.tuning.expectedSteps = 370;
    scenario.marks = {"read filled after an older one was cancelled", "read filled by a transfer",
                      "read filled from the lookahead", "frame dropped"};
    scenario.body = ManyReadsCancelled;
    return scenario;
}

// Puts `routine` in the driver's table before the body runs. Hooks that the body installs then
// stand in front of it: CancelBeforeRoutine, given a read routine this way, saves that routine as
// `next` and passes its reads on to it.
Scenario WithDispatch(Scenario scenario, UCHAR major, PDRIVER_DISPATCH routine) {
    // Copied out first, because the lambda that replaces scenario.body has to call the old one.
    auto body = scenario.body;
    scenario.body = [body, major, routine](Run& run) {
        run.Bench().Driver()->MajorFunction[major] = routine;
        body(run);
    };
    return scenario;
}

Scenario WithProtocolHandlers(Scenario scenario, RECEIVE_HANDLER receive, SEND_COMPLETE_HANDLER sendComplete,
                              REQUEST_COMPLETE_HANDLER requestComplete) {
    auto body = scenario.body;
    scenario.body = [body, receive, sendComplete, requestComplete](Run& run) {
        // NDIS reads the handlers from the protocol's record at every call, bindings open or not.
        run.Bench().EditProtocolHandlers([&](NDIS_PROTOCOL_CHARACTERISTICS& handlers) {
            if (receive != nullptr) handlers.ReceiveHandler = receive;
            if (sendComplete != nullptr) handlers.SendCompleteHandler = sendComplete;
            if (requestComplete != nullptr) handlers.RequestCompleteHandler = requestComplete;
        });
        body(run);
    };
    return scenario;
}

}  // namespace vesk::races

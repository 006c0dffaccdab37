// A handle's whole life with every adapter operation - open, request, send, transfer, reset,
// close - finished the way the seed picks: at once, on a processor before the call returns, or
// pended and finished by another thread while the dispatch routine may still be running.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kit.hpp"
#include "ndis/standard_oids.hpp"
#include "scenarios.hpp"
#include "testbench/driver_record.hpp"

namespace vesk::races {
namespace {

using adapters::Op;

constexpr std::size_t kData = 400;  // beyond the lookahead: the read is filled by a transfer

const char* FinishName(ndis::Finish finish) {
    switch (finish) {
        case ndis::Finish::Now: return "at once";
        case ndis::Finish::BeforeReturn: return "before return";
        case ndis::Finish::Pend: return "pended";
    }
    return "?";
}

// Builds the mark text both for the scenario's list and for the run that reaches it, so the two
// cannot drift apart.
std::string MarkFor(Op op, ndis::Finish finish) {
    return std::string(adapters::OpName(op)) + " finished " + FinishName(finish);
}

// Draws a plan and hands it to the adapter for its next `op`, so it has to be called before the
// request that triggers the operation. The plan is returned because the caller marks its finish
// once the operation's result has been checked.
adapters::Plan Planned(Run& run, adapters::ScriptedAdapter& adapter, Op op,
                       std::optional<NDIS_STATUS> status = std::nullopt) {
    adapters::Plan plan = ChoosePlan(run, status);
    adapter.PlanNext(op, plan);
    return plan;
}

// Plans are laid out ahead of each phase: open and filter one at a time, then the sends, transfer,
// query and reset together before the two workers start, and finally cleanup's request and the
// close. Operations of one kind must reach the adapter in the order they were planned, or a mark
// would name the wrong finish.
void CompletionTiming(Run& run) {
    auto& adapter = run.Bench().Adapter();
    DispatchCount dispatching(run.Bench().Driver());
    // Declared after the dispatch counter that its callback reads, so it is destroyed before it.
    Completer completer(run, adapter);
    completer.OnComplete([&](Op) {
        if (dispatching.Running() != 0) run.Mark("pended operation finished while a dispatch routine ran");
    });

    const adapters::Plan open = Planned(run, adapter, Op::Open);
    auto opened = run.Bench().OpenHandle();
    if (!run.CheckEq(opened.Status(), STATUS_SUCCESS, "opening the device")) return;
    run.Mark(MarkFor(Op::Open, open.finish));
    testbench::VeskClient client(opened.Value());
    const adapters::Plan filter = Planned(run, adapter, Op::Request);
    run.CheckEq(client.SetPacketFilter(kPromiscuous), STATUS_SUCCESS, "setting the packet filter");
    run.Mark(MarkFor(Op::Request, filter.finish));

    // The sends share one status, so that a completer finishing a pended one knows it.
    const NDIS_STATUS sendStatus = run.Chance(3) ? NDIS_STATUS_CLOSING : NDIS_STATUS_SUCCESS;
    completer.SetStatus(Op::Send, sendStatus);
    // Braced initialisers are evaluated left to right, so sends[0] is planned first and belongs to
    // the first write the writer issues.
    const adapters::Plan sends[2] = {Planned(run, adapter, Op::Send, sendStatus),
                                     Planned(run, adapter, Op::Send, sendStatus)};
    const adapters::Plan transfer = Planned(run, adapter, Op::Transfer);
    // The filter request has already ended, so this plan is left for the controller's query.
    const adapters::Plan query = Planned(run, adapter, Op::Request);
    // A failed reset is not reported: the request succeeds either way.
    const NDIS_STATUS resetStatus = run.Chance(2) ? NDIS_STATUS_RESET_IN_PROGRESS : NDIS_STATUS_SUCCESS;
    completer.SetStatus(Op::Reset, resetStatus);
    // The status goes to both the plan and the completer, so the reset ends the same way whichever
    // of them finishes it.
    const adapters::Plan reset = Planned(run, adapter, Op::Reset, resetStatus);

    // Room for 500 data bytes while the frame carries 400, so a correct read reports kHeader + 400
    // and not the buffer's size.
    std::vector<std::uint8_t> buffer(kHeader + 500);
    client::Overlapped read;
    // Issued before any frame is indicated, so there is nothing to fill it yet and it has to pend.
    run.CheckEq(client.ReadAsync(buffer, read), STATUS_PENDING, "the read is parked");

    // Different ids and data lengths (46 and 90) let the adapter's record of sent frames be
    // matched to the writes.
    const std::vector<std::uint8_t> frames[2] = {Frame(kPeer, kStation, 100, 46), Frame(kPeer, kStation, 101, 90)};
    {
        Worker writer("writer", [&] {
            client::Overlapped writes[2];
            // Both writes are issued before either is waited for, so their sends can be
            // outstanding together. They live on this thread's stack, so the second loop must see
            // both end before the lambda returns.
            for (int w = 0; w < 2; ++w) {
                run.CheckEq(client.WriteAsync(frames[w], writes[w]), STATUS_PENDING, "the write went to NdisSend");
            }
            for (int w = 0; w < 2; ++w) {
                const client::IoStatus result = writes[w].Wait();
                run.CheckEq(result.status, sendStatus, "a write ends with the send's status");
                run.CheckEq(result.information, 0u, "Information of a write");
                run.Mark(MarkFor(Op::Send, sends[w].finish));
            }
        });
        Worker controller("controller", [&] {
            // One buffer serves as input and output: the OID code at offset 0, the value length at
            // offset 4, and the returned value after the header.
            std::vector<std::uint8_t> oid(OID_BUFFER_HEADER_SIZE + 4);
            const ULONG code = OID_GEN_LINK_SPEED;
            const ULONG length = 4;
            std::memcpy(oid.data(), &code, 4);
            std::memcpy(oid.data() + 4, &length, 4);
            client::Overlapped control;
            run.CheckEq(client.ControlAsync(IOCTL_QUERY_OID, oid, oid, control), STATUS_PENDING,
                        "the query is admitted");
            const client::IoStatus result = control.Wait();
            run.CheckEq(result.status, STATUS_SUCCESS, "the query's status");
            run.CheckEq(result.information, oid.size(), "Information of the query");
            ULONG speed = 0;
            std::memcpy(&speed, oid.data() + OID_BUFFER_HEADER_SIZE, 4);
            run.CheckEq(speed, 1'000'000u, "the link speed the query returns");
            run.Mark(MarkFor(Op::Request, query.finish));

            // Comes after the query has ended, so those two never overlap; both can still overlap
            // the writes and the incoming frame.
            run.CheckEq(client.Reset(), STATUS_SUCCESS, "the reset's status");
            run.Mark(MarkFor(Op::Reset, reset.finish));
        });
        auto indicated = adapter.Indicate(Frame(kBroadcast, kPeer, 7, kData), run.Choose(2));
        if (run.Check(indicated.ok(), "indicating the frame")) adapter.WaitDelivered(indicated.value());
        const client::IoStatus result = read.Wait();
        run.CheckEq(result.status, STATUS_SUCCESS, "the read's status");
        run.CheckEq(result.information, kHeader + kData, "Information of the read");
        run.Check(Inspect(buffer, result.information, kBroadcast, kPeer, kData).wellFormed, "the read holds the frame");
        run.Mark(MarkFor(Op::Transfer, transfer.finish));
    }

    // Taken after the block has destroyed both workers and while the handle is still open. The
    // expected totals do not depend on sendStatus: a send that ends with NDIS_STATUS_CLOSING still
    // counts in SendsCompleted and BytesSent.
    const OPEN_STATISTICS counters = Statistics(client, run);
    run.CheckEq(counters.BytesSent, frames[0].size() + frames[1].size(), "BytesSent");
    run.CheckEq(counters.SendsIssued, 2u, "SendsIssued");
    run.CheckEq(counters.SendsCompleted, 2u, "SendsCompleted");
    run.CheckEq(counters.FramesIndicated, 1u, "FramesIndicated");
    run.CheckEq(counters.FramesDropped, 0u, "FramesDropped");
    run.CheckEq(counters.ReadsCompleted, 1u, "ReadsCompleted");
    run.CheckEq(counters.BytesReceived, kHeader + kData, "BytesReceived");

    // Closing the handle triggers both of these operations, so their plans must be in place first.
    const adapters::Plan cleanupFilter = Planned(run, adapter, Op::Request);
    const adapters::Plan close = Planned(run, adapter, Op::Close);
    run.CheckEq(client.Close(), STATUS_SUCCESS, "closing the handle");
    completer.Stop();  // once the file object is gone, so the close has finished
    run.Mark(MarkFor(Op::Request, cleanupFilter.finish));
    run.Mark(MarkFor(Op::Close, close.finish));

    const std::vector<adapters::SentFrame> sent = adapter.Sent();
    run.CheckEq(sent.size(), 2u, "frames the adapter was given");
    // Order is left open: a frame may equal either write.
    for (const adapters::SentFrame& frame : sent) {
        run.Check(frame.bytes == frames[0] || frame.bytes == frames[1], "a sent frame is one of the writes");
    }
    const std::vector<adapters::OidCall> oids = adapter.Oids();
    // The open's size query, the filter set, the query and cleanup's request.
    if (run.CheckEq(oids.size(), 4u, "requests the adapter was given")) {
        // Starts at 1 so that a request whose data is not four bytes long fails the check instead
        // of passing as a zeroed filter.
        ULONG last = 1;
        if (oids[3].data.size() == 4) std::memcpy(&last, oids[3].data.data(), 4);
        run.Check(oids[3].oid == OID_GEN_CURRENT_PACKET_FILTER && last == 0, "cleanup's request zeroes the filter");
    }
    run.CheckEq(adapter.Closes().size(), 1u, "bindings closed");
    run.Check(adapter.OpenBindings().empty(), "no binding left open");
}

// Writes pended at the adapter and then finished together, each on the next processor in turn:
// their completions run on several processors at once, and SendsCompleted, which each of them
// changes, must come out exact. At every step it never falls and never passes SendsIssued.
constexpr unsigned kSendProcessors = 4;
constexpr std::size_t kConcurrentSends = 8;

// Uses no Completer: the body pends all eight sends and finishes them itself, so it decides when
// the completions start and on which processor each runs.
void ConcurrentSendCompletions(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto opened = run.Bench().OpenHandle();
    if (!run.CheckEq(opened.Status(), STATUS_SUCCESS, "opening the device")) return;
    testbench::VeskClient client(opened.Value());
    // Points into the driver's own record for the handle, which the watch reads directly.
    const POPEN_CONTEXT open = testbench::ContextOf(client.Handle());
    ULONG lastCompleted = 0;
    // Ends before the close, which frees the record.
    std::optional<Run::Watch> watch;
    watch.emplace(run, [&] {
        // Read once, so that both checks and the saved value use the same sample.
        const ULONG completed = open->Stats.SendsCompleted;
        run.Check(completed >= lastCompleted, "SendsCompleted fell");
        run.Check(completed <= open->Stats.SendsIssued, "SendsCompleted passed SendsIssued");
        lastCompleted = completed;
    });

    adapter.SetDefault(Op::Send, adapters::Plan{ndis::Finish::Pend});
    std::vector<std::vector<std::uint8_t>> frames;
    // Sized up front, so no Overlapped moves while its write is pending. `frames` may grow,
    // because moving an inner vector leaves its bytes where they are.
    std::vector<client::Overlapped> writes(kConcurrentSends);
    std::size_t bytes = 0;
    for (std::size_t w = 0; w < kConcurrentSends; ++w) {
        // Data lengths run from 46 to 53 and ids from 200 to 207; the byte total is summed from
        // the finished frames.
        frames.push_back(Frame(kPeer, kStation, static_cast<std::uint32_t>(200 + w), 46 + w));
        bytes += frames.back().size();
        run.CheckEq(client.WriteAsync(frames.back(), writes[w]), STATUS_PENDING, "the write went to NdisSend");
    }
    // All eight must be waiting before the first is finished, or the completions could not pile up
    // on the processors.
    run.CheckEq(adapter.Pending(Op::Send), kConcurrentSends, "sends pended at the adapter");
    for (std::size_t w = 0; w < kConcurrentSends; ++w) {
        // Sends 0 to 7 go to processors 0, 1, 2, 3, 0, 1, 2, 3, so each processor gets two.
        run.Check(adapter.CompleteSend(NDIS_STATUS_SUCCESS, static_cast<unsigned>(w % kSendProcessors)).ok(),
                  "finishing a pended send");
    }
    // Every write has to end before the counters are read, since they are compared with exact
    // totals.
    for (client::Overlapped& write : writes) {
        const client::IoStatus result = write.Wait();
        run.CheckEq(result.status, STATUS_SUCCESS, "a write ends with the send's status");
    }
    const OPEN_STATISTICS counters = Statistics(client, run);
    run.CheckEq(counters.SendsIssued, kConcurrentSends, "SendsIssued");
    run.CheckEq(counters.SendsCompleted, kConcurrentSends, "SendsCompleted");
    run.CheckEq(counters.BytesSent, bytes, "BytesSent");
    watch.reset();
    run.CheckEq(client.Close(), STATUS_SUCCESS, "closing the handle");
}

}  // namespace

Scenario ConcurrentSendCompletionsScenario() {
    Scenario scenario;
    scenario.name = "concurrent-send-completions";
    // Must match the modulus used when finishing the sends, which names processors 0 to 3.
    scenario.bench.machine.processors = kSendProcessors;
    scenario.tuning.expectedSteps = 400;
    scenario.body = ConcurrentSendCompletions;
    return scenario;
}

Scenario CompletionTimingScenario() {
    Scenario scenario;
    scenario.name = "completion-timing";
    scenario.tuning.expectedSteps = 370;
    // Six operations with three finishes each give 18 marks; the overlap mark below makes 19.
    for (Op op : {Op::Open, Op::Request, Op::Send, Op::Transfer, Op::Reset, Op::Close}) {
        for (ndis::Finish finish : {ndis::Finish::Now, ndis::Finish::BeforeReturn, ndis::Finish::Pend}) {
            scenario.marks.push_back(MarkFor(op, finish));
        }
    }
    // Has to be the same text, letter for letter, as the mark set in the completer's callback.
    scenario.marks.push_back("pended operation finished while a dispatch routine ran");
    scenario.body = CompletionTiming;
    return scenario;
}

}  // namespace vesk::races

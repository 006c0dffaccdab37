// Free-running stress: several clients write, read, control and close their handles while frames
// arrive on every processor and the adapter finishes operations at once, on another processor
// before the call returns, or later. Each handle's send counters must balance, every read must end
// filled or cancelled, and the machine's teardown must find nothing left.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "control/support.hpp"
#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"

namespace vesk::control_test {
namespace {

using adapters::Op;
using adapters::Plan;
using ndis::Finish;
using testbench::Bench;
using testbench::VeskClient;

// Four clients with 150 handles each give 600 rounds, each with its own bindings, reads and sends,
// all through the one adapter of the bench.
constexpr unsigned kProcessors = 4;
constexpr unsigned kClients = 4;
constexpr unsigned kHandlesPerClient = 150;
constexpr unsigned kReadsPerHandle = 3;
constexpr unsigned kWritesPerHandle = 4;

// How a send or reset finishes, picked in turn.
Plan PlanFor(unsigned turn) {
    // The finish and the processor come from different remainders, so they drift against each
    // other: turn 2 finishes before the return on processor 2, turn 7 does so on processor 3, and
    // turn 8 fails on processor 1. What pends on turn 4 or 9 waits for the completer thread.
    switch (turn % 5) {
        case 0: return {};
        case 1: return {Finish::Now, NDIS_STATUS_FAILURE};
        case 2: return {Finish::BeforeReturn, {}, turn % kProcessors};
        case 3: return {Finish::BeforeReturn, NDIS_STATUS_RESOURCES, (turn + 1) % kProcessors};
        default: return {Finish::Pend};
    }
}

// Must stay at one address until its read has ended, since the pending request writes to both the
// buffer and the overlapped.
struct ParkedRead {
    std::vector<std::uint8_t> buffer;
    client::Overlapped overlapped;
};

void RunClient(Bench& bench, adapters::ScriptedAdapter& adapter, unsigned id) {
    for (unsigned round = 0; round < kHandlesPerClient; ++round) {
        // The step of 7 starts the clients at 0, 7, 14 and 21, thus at different places in the
        // five plans: 0, 2, 4 and 1.
        const unsigned turn = id * 7 + round;
        VeskClient client = bench.Open();
        EXPECT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
        EXPECT_EQ(client.SetStationAddress(kStationA), STATUS_SUCCESS);
        EXPECT_EQ(client.AcceptAll(turn % 3 == 0), STATUS_SUCCESS);

        // Held by pointer so that growth of the vector does not move an overlapped whose read is
        // already pending.
        std::vector<std::unique_ptr<ParkedRead>> reads;
        for (unsigned r = 0; r < kReadsPerHandle; ++r) {
            reads.push_back(std::make_unique<ParkedRead>());
            // The product is taken before the remainder, so sizes run from 14 to 1514: turn 7 with
            // r 1 gives 1600 % 1501 = 99, hence 113 bytes. Buffers shorter than an arriving frame
            // are part of the mix.
            reads.back()->buffer.resize(14 + 200 * (turn + r) % 1501);
            EXPECT_EQ(client.ReadAsync(reads.back()->buffer, reads.back()->overlapped), STATUS_PENDING);
        }

        ULONG bytes = 0;
        for (unsigned w = 0; w < kWritesPerHandle; ++w) {
            const auto frame = Frame(kStranger, kStationA, 14 + (turn * 37 + w * 101) % 1501,
                                     static_cast<std::uint8_t>(w));
            // The clients share the adapter, so another client's send may take this plan. That is
            // why the status check below accepts each status a plan or the completer can give, not
            // the one planned here.
            adapter.PlanNext(Op::Send, PlanFor(turn + w));
            const NTSTATUS status = client.Write(frame).status;
            EXPECT_TRUE(status == STATUS_SUCCESS || status == NDIS_STATUS_FAILURE || status == NDIS_STATUS_RESOURCES)
                << std::hex << status;
            // Added whatever the status, because BytesSent counts failed sends too.
            bytes += static_cast<ULONG>(frame.size());
        }
        auto query = client.QueryOid(OID_GEN_LINK_SPEED, 4);
        EXPECT_EQ(query.io.status, STATUS_SUCCESS);
        adapter.PlanNext(Op::Reset, PlanFor(turn));
        // Success is expected even where the plan finishes the reset with a failure status.
        EXPECT_EQ(client.Reset(), STATUS_SUCCESS);
        EXPECT_EQ(client.Control(IOCTL_RESERVED_7, {}, {}).status, STATUS_SUCCESS);
        const OPEN_STATISTICS stats = client.Statistics();
        EXPECT_EQ(stats.SendsIssued, kWritesPerHandle);
        EXPECT_EQ(stats.SendsCompleted, kWritesPerHandle);
        EXPECT_EQ(stats.BytesSent, bytes);
        // Just an upper bound: how many of the three reads are filled by now depends on the
        // indicator's timing.
        EXPECT_LE(stats.ReadsCompleted, kReadsPerHandle);

        // The handle goes with a write and a reset possibly still at the adapter.
        const auto last = Frame(kBroadcast, kStationA, 60);
        client::Overlapped write, reset;
        // The four writes used turn to turn + 3, so this fifth send completes one round of the
        // five plans.
        adapter.PlanNext(Op::Send, PlanFor(turn + 4));
        EXPECT_EQ(client.WriteAsync(last, write), STATUS_PENDING);
        adapter.PlanNext(Op::Reset, PlanFor(turn + 4));
        EXPECT_EQ(client.ControlAsync(IOCTL_RESET, {}, {}, reset), STATUS_PENDING);
        // On odd turns nothing cancels the reads beforehand, and closing the handle has to end
        // them by itself.
        if (turn % 2 == 0) {
            EXPECT_EQ(client.CancelIo(), STATUS_SUCCESS);
        }
        // Closing comes before the waits, so that it can overtake the write and the reset. Both
        // overlappeds are locals and must be waited for before the round ends.
        EXPECT_EQ(client.Close(), STATUS_SUCCESS);
        (void)write.Wait();
        EXPECT_EQ(reset.Wait().status, STATUS_SUCCESS);
        for (auto& read : reads) {
            const client::IoStatus io = read->overlapped.Wait();
            if (io.status == STATUS_SUCCESS) {
                EXPECT_GE(io.information, 14u);
                EXPECT_LE(io.information, read->buffer.size());
            } else {
                EXPECT_EQ(io.status, STATUS_CANCELLED);
            }
        }
    }
}

TEST(ControlStress, WritesReadsControlsAndClosesOnSeveralProcessorsLeaveNothingBehind) {
    testbench::BenchOptions options;
    options.machine.processors = kProcessors;
    Bench bench(options);
    adapters::ScriptedAdapter& adapter = bench.Adapter();
    std::atomic<bool> stop{false};

    // Frames for the station, broadcast and a stranger, short (copied from the lookahead) and long
    // (moved by a transfer), on every processor in turn.
    std::thread indicator = nt::sched::Spawn("indicator", [&] {
        // Three destinations against four processors: each pairing comes up once in twelve frames.
        const MacAddress destinations[] = {kStationA, kBroadcast, kStranger};
        for (unsigned n = 0; !stop.load(); ++n) {
            const auto frame = Frame(destinations[n % 3], kStationB, 14 + (n * 211) % 1501);
            EXPECT_TRUE(adapter.IndicateAndWait(frame, n % kProcessors).ok());
        }
    });
    // Finishes what pended, on every processor in turn.
    std::thread completer = nt::sched::Spawn("completer", [&] {
        // Runs on after stop until nothing is pending. The clients wait for their pended sends and
        // resets, and this thread is what finishes them.
        for (unsigned n = 0; !stop.load() || adapter.Pending(Op::Send) + adapter.Pending(Op::Reset) != 0; ++n) {
            bool completed = false;
            if (adapter.Pending(Op::Send) != 0) {
                completed |= adapter.CompleteSend(n % 2 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE, n % kProcessors).ok();
            }
            if (adapter.Pending(Op::Reset) != 0) {
                completed |= adapter.CompleteReset(NDIS_STATUS_SUCCESS, (n + 1) % kProcessors).ok();
            }
            if (!completed) std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    for (unsigned id = 0; id < kClients; ++id) {
        clients.push_back(nt::sched::Spawn("client", [&bench, &adapter, id] { RunClient(bench, adapter, id); }));
    }
    // The clients are joined while both helpers still run, since they depend on the completer.
    // Setting stop before this could end it between two operations and leave a client waiting.
    for (auto& client : clients) nt::sched::Join(client);
    stop.store(true);
    nt::sched::Join(indicator);
    nt::sched::Join(completer);

    EXPECT_TRUE(adapter.OpenBindings().empty());
    // 4 * 150 * 5 = 3000 frames; those whose send failed are in the list as well.
    EXPECT_EQ(adapter.Sent().size(), std::size_t{kClients} * kHandlesPerClient * (kWritesPerHandle + 1));
}

}  // namespace
}  // namespace vesk::control_test

// Cancelling reads: a parked read, a read cancelled before its dispatch routine runs, and
// cancellation racing the receive path and cleanup for the same reads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ndis/control.hpp"
#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

TEST(Cancel, CancellingAParkedReadCompletesItCancelledAndGivesBackItsPacketAndMdl) {
    auto buffer = ReadBuffer(64);
    client::Overlapped read;
    Rig rig;
    const std::size_t mdlsBefore = testbench::Outstanding().mdls;
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);
    EXPECT_EQ(ndis::AllocatedPackets(), 1u);
    EXPECT_EQ(testbench::Outstanding().mdls, mdlsBefore + 2) << "the caller's MDL and the read's partial one";

    ASSERT_EQ(rig.client.CancelIo(), STATUS_SUCCESS);
    const client::IoStatus io = read.Wait();
    EXPECT_EQ(io.status, STATUS_CANCELLED);
    EXPECT_EQ(io.information, 0u);
    EXPECT_EQ(ndis::AllocatedPackets(), 0u);
    EXPECT_EQ(testbench::Outstanding().mdls, mdlsBefore);
    EXPECT_EQ(PendingHolds(ContextOf(rig.client.Handle())), 0);

    // The read left the queue: the next accepted frame finds none.
    EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 20)), NDIS_STATUS_SUCCESS);
    const OPEN_STATISTICS stats = rig.client.Statistics();
    EXPECT_EQ(stats.FramesDropped, 1u);
    EXPECT_EQ(stats.ReadsCompleted, 0u);
    EXPECT_EQ(buffer, ReadBuffer(64));
}

TEST(Cancel, CancellingOneReadTakesExactlyThatOneAndLeavesTheOthersInOrder) {
    auto oldest = ReadBuffer(64), middle = ReadBuffer(64), newest = ReadBuffer(64);
    client::Overlapped oldestDone, middleDone, newestDone;
    Rig rig;
    FileRef file(rig.client.Handle());
    ASSERT_EQ(rig.client.ReadAsync(oldest, oldestDone), STATUS_PENDING);
    ASSERT_EQ(rig.client.ReadAsync(middle, middleDone), STATUS_PENDING);
    ASSERT_EQ(rig.client.ReadAsync(newest, newestDone), STATUS_PENDING);

    ASSERT_TRUE(file.CancelNewest());
    // The cancel routine runs inside the cancel call, so the read is over when it returns.
    ASSERT_TRUE(newestDone.Done()) << "the cancelled read is still parked";
    EXPECT_EQ(newestDone.Result().status, STATUS_CANCELLED);
    EXPECT_FALSE(oldestDone.Done());
    EXPECT_FALSE(middleDone.Done());

    const auto first = Frame(kBroadcast, kPeer, 20, 1), second = Frame(kBroadcast, kPeer, 20, 2);
    EXPECT_EQ(rig.Indicate(first), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rig.Indicate(second), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(oldestDone.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(middleDone.Wait().status, STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), oldest.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), middle.begin()));
    EXPECT_EQ(newest, ReadBuffer(64));
}

TEST(Cancel, AReadCancelledBeforeItsDispatchRoutineRunsCompletesCancelledWithoutWaitingForAFrame) {
    // The I/O manager can cancel a read between building it and calling the driver; the read then
    // finds Cancel set and no routine to call, and must not stay parked.
    CancelAtDispatch canceller;
    auto buffer = ReadBuffer(64);
    client::Overlapped read;
    Rig rig;
    canceller.Arm(rig.client.Handle());
    EXPECT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);
    ASSERT_TRUE(canceller.Fired());
    ASSERT_TRUE(read.Done()) << "the read was left parked";
    EXPECT_EQ(read.Result().status, STATUS_CANCELLED);
    EXPECT_EQ(read.Result().information, 0u);
    EXPECT_EQ(ndis::AllocatedPackets(), 0u);

    EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 20)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rig.client.Statistics().FramesDropped, 1u) << "no read was left in the queue";
}

TEST(Cancel, CancelRacingTheReceivePathAndCleanupCompletesEveryReadOnceThroughOnePath) {
    // Each round parks reads on a fresh handle, then cancels them, indicates frames on four
    // processors and closes the handle, all at once. Every read ends either filled with one whole
    // frame prefix or cancelled with nothing; no frame fills two reads; and the handle's counters,
    // read after cleanup, agree with what the reads got.
    constexpr int kRounds = 150;
    constexpr std::size_t kReads = 6, kFrames = 6, kReadLength = 64, kData = 100;
    testbench::BenchOptions options;
    options.machine.processors = 4;
    testbench::Bench bench(options);
    adapters::ScriptedAdapter& adapter = bench.Adapter();

    std::uint32_t nextId = 1;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::vector<std::uint8_t>> buffers(kReads, ReadBuffer(kReadLength));
        std::array<client::Overlapped, kReads> reads;
        testbench::VeskClient client = bench.Open();
        ASSERT_EQ(client.SetPacketFilter(kPromiscuous), STATUS_SUCCESS);
        FileRef file(client.Handle());
        for (std::size_t i = 0; i < kReads; ++i) ASSERT_EQ(client.ReadAsync(buffers[i], reads[i]), STATUS_PENDING);

        std::atomic<bool> go{false};
        std::thread canceller = nt::sched::Spawn("canceller", [&] {
            while (!go.load()) std::this_thread::yield();
            file.CancelIo();
        });
        std::thread closer = nt::sched::Spawn("closer", [&] {
            while (!go.load()) std::this_thread::yield();
            client.Close();
        });
        const std::uint32_t firstId = nextId;
        go.store(true);
        for (std::size_t i = 0; i < kFrames; ++i) {
            EXPECT_TRUE(adapter.Indicate(Frame(kBroadcast, kPeer, kData, nextId++), static_cast<unsigned>(i)));
        }
        nt::sched::Join(canceller);
        nt::sched::Join(closer);
        adapter.WaitAllDelivered();

        std::set<std::uint32_t> delivered;
        ULONG filled = 0, bytes = 0;
        for (std::size_t i = 0; i < kReads; ++i) {
            const client::IoStatus io = reads[i].Wait();
            if (io.status == STATUS_SUCCESS) {
                ASSERT_EQ(io.information, kReadLength);
                const std::uint32_t id = FrameId(buffers[i]);
                ASSERT_TRUE(id >= firstId && id < nextId) << "read " << i << " holds no frame of this round";
                const auto frame = Frame(kBroadcast, kPeer, kData, id);
                EXPECT_TRUE(std::equal(buffers[i].begin(), buffers[i].end(), frame.begin()));
                EXPECT_TRUE(delivered.insert(id).second) << "frame " << id << " filled two reads";
                ++filled;
                bytes += static_cast<ULONG>(io.information);
            } else {
                ASSERT_EQ(io.status, STATUS_CANCELLED) << "read " << i;
                EXPECT_EQ(io.information, 0u);
                EXPECT_EQ(buffers[i], ReadBuffer(kReadLength));
            }
        }
        const OPEN_STATISTICS stats = file.Statistics();
        EXPECT_EQ(stats.ReadsCompleted, filled);
        EXPECT_EQ(stats.BytesReceived, bytes);
        EXPECT_EQ(stats.FramesIndicated, stats.ReadsCompleted + stats.FramesDropped);
        EXPECT_EQ(ndis::AllocatedPackets(), 0u);
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace vesk::receive_test

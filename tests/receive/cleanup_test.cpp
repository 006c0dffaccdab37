// What the end of a handle does to reception: cleanup's flush of the parked reads, the frames that
// arrive between the flush and the clearing of the binding's packet filter, and the frames after.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

TEST(Cleanup, TheFlushCompletesEveryParkedReadCancelledWithNothingInItAndChangesNoCounter) {
    // Nothing was received into a flushed read, so it reports no bytes and no success.
    std::array<std::vector<std::uint8_t>, 3> buffers{ReadBuffer(64), ReadBuffer(14), ReadBuffer(1500)};
    std::array<client::Overlapped, 3> reads;
    Rig rig;
    POPEN_CONTEXT open = ContextOf(rig.client.Handle());
    FileRef file(rig.client.Handle());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        ASSERT_EQ(rig.client.ReadAsync(buffers[i], reads[i]), STATUS_PENDING);
    }
    const OPEN_STATISTICS before = file.Statistics();

    rig.client.Close();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        const client::IoStatus io = reads[i].Wait();
        EXPECT_EQ(io.status, STATUS_CANCELLED);
        EXPECT_EQ(io.information, 0u);
        EXPECT_EQ(buffers[i], ReadBuffer(buffers[i].size()));
    }
    ASSERT_TRUE(Eventually([&] { return PendingHolds(open) == 0; }));
    const OPEN_STATISTICS after = file.Statistics();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "ReadsCompleted " << after.ReadsCompleted
                                                             << ", BytesReceived " << after.BytesReceived;
}

TEST(Cleanup, FramesBeforeTheFilterIsClearedAreDroppedAndNoneReachTheHandleAfterward) {
    auto buffer = ReadBuffer(64);
    client::Overlapped read;
    Rig rig;
    FileRef file(rig.client.Handle());
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);

    // Cleanup's packet-filter request waits at the adapter, so cleanup is held after its flush.
    rig.adapter.PlanNext(adapters::Op::Request, {.finish = ndis::Finish::Pend});
    std::thread closer = nt::sched::Spawn("closer", [&] { rig.client.Close(); });
    const bool filterPending = Eventually([&] { return rig.adapter.Pending(adapters::Op::Request) == 1; });
    EXPECT_TRUE(filterPending);
    if (filterPending) {
        EXPECT_EQ(read.Wait().status, STATUS_CANCELLED) << "flushed before the filter request";
        EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 20, 1)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 20, 2)), NDIS_STATUS_SUCCESS);
        const OPEN_STATISTICS stats = file.Statistics();
        EXPECT_EQ(stats.FramesIndicated, 2u);
        EXPECT_EQ(stats.FramesDropped, 2u);

        const auto oids = rig.adapter.Oids();
        ASSERT_FALSE(oids.empty());
        EXPECT_EQ(oids.back().oid, static_cast<NDIS_OID>(OID_GEN_CURRENT_PACKET_FILTER));
        EXPECT_EQ(oids.back().data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
        EXPECT_TRUE(rig.adapter.CompleteRequest());
    }
    nt::sched::Join(closer);

    // The binding's filter is 0 now: the adapter passes it nothing.
    EXPECT_EQ(rig.adapter.IndicateAndWait(Frame(kBroadcast, kPeer, 20, 3)).value(), 0u);
    EXPECT_TRUE(rig.adapter.TakeReceiveStatuses().empty());
    EXPECT_EQ(file.Statistics().FramesIndicated, 2u);
}

TEST(Cleanup, ClosingOneHandleLeavesAnotherOnTheSameAdapterReceiving) {
    auto mine = ReadBuffer(64), theirs = ReadBuffer(64);
    client::Overlapped myRead, theirRead;
    Rig rig;
    testbench::VeskClient other = rig.bench.Open();
    ASSERT_EQ(other.SetPacketFilter(kPromiscuous), STATUS_SUCCESS);
    ASSERT_EQ(rig.client.ReadAsync(mine, myRead), STATUS_PENDING);
    ASSERT_EQ(other.ReadAsync(theirs, theirRead), STATUS_PENDING);

    rig.client.Close();
    EXPECT_EQ(myRead.Wait().status, STATUS_CANCELLED);
    EXPECT_FALSE(theirRead.Done());

    const auto frame = Frame(kBroadcast, kPeer, 20, 4);
    EXPECT_EQ(rig.Indicate(frame), NDIS_STATUS_SUCCESS) << "only the open handle's binding is reached";
    EXPECT_EQ(theirRead.Wait().information, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), theirs.begin()));
}

}  // namespace
}  // namespace vesk::receive_test

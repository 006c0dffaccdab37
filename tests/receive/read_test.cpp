// Reads on a handle: which are refused at once, the order in which parked reads are filled, and
// the handle's 256 packets, which parked reads hold and cancelled reads give back.
#include <gtest/gtest.h>

#include <vector>

#include "ndis/control.hpp"
#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

TEST(Reads, ReadsRefusedAtOnceCompleteUnsuccessfulWithNothingAndLeaveTheGateAlone) {
    // A read must have room for the 14-byte header, and none is served once cleanup has begun;
    // such a read is refused before it holds the gate (STATUS_UNSUCCESSFUL, Information 0).
    struct Row {
        const char* name;
        ULONG length;
        bool afterCleanup;
    };
    const Row rows[] = {
        {"no buffer at all", 0, false},
        {"one byte short of the header", 13, false},
        {"a full-size read after cleanup has begun", 64, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the rig and so destroyed after it: if an ASSERT returns early, the
        // parked read still has its buffer and record while the rig closes the handle.
        auto buffer = ReadBuffer(row.length), parkedBuffer = ReadBuffer(64);
        client::Overlapped parked;
        Rig rig;
        POPEN_CONTEXT open = ContextOf(rig.client.Handle());
        if (!row.afterCleanup) {
            // A parked read holds the gate once; the refusal must neither add nor give back a hold.
            ASSERT_EQ(rig.client.ReadAsync(parkedBuffer, parked), STATUS_PENDING);
            ASSERT_EQ(PendingHolds(open), 1);

            const client::IoStatus io = client::ReadFile(rig.client.Handle(), buffer.data(), row.length);
            EXPECT_EQ(io.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(io.information, 0u);
            EXPECT_EQ(PendingHolds(open), 1);
            EXPECT_FALSE(parked.Done());
            rig.client.Close();
            EXPECT_EQ(parked.Wait().status, STATUS_CANCELLED);
        } else {
            // Taken before the close, while the handle can still be resolved. The reference lets
            // the read below be sent after the handle is gone, and the later looks at `open` rely
            // on it too.
            FileRef file(rig.client.Handle());
            rig.client.Close();
            // Starting the refused read from zero holds makes the last check exact: a read that
            // took a hold and kept it would show as 1.
            ASSERT_TRUE(Eventually([&] { return PendingHolds(open) == 0; }));

            client::Overlapped done;
            EXPECT_EQ(file.Read(buffer, done), STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(done.Done());
            EXPECT_EQ(done.Result().status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(done.Result().information, 0u);
            EXPECT_EQ(PendingHolds(open), 0);
        }
        // The 13- and 64-byte rows catch a stray write, since each byte must still be the fill
        // value; with length 0 both vectors are empty and the comparison holds trivially.
        EXPECT_EQ(buffer, ReadBuffer(row.length)) << "a refused read is not written";
    }
}

TEST(Reads, TheReadParkedLongestGetsTheFirstFrame) {
    // Each buffer takes a whole frame exactly: 14 header bytes and the 50 data bytes used below
    // make 64, so Information must equal the frame size.
    auto older = ReadBuffer(64), newer = ReadBuffer(64);
    client::Overlapped olderDone, newerDone;
    Rig rig;
    ASSERT_EQ(rig.client.ReadAsync(older, olderDone), STATUS_PENDING);
    ASSERT_EQ(rig.client.ReadAsync(newer, newerDone), STATUS_PENDING);

    const auto first = Frame(kBroadcast, kPeer, 50, 1);
    const auto second = Frame(kBroadcast, kPeer, 50, 2);
    EXPECT_EQ(rig.Indicate(first), NDIS_STATUS_SUCCESS);
    // Indicate returns only after delivery, so both flags can be checked without waiting. One
    // frame ends one read; the newer read stays parked until the second frame.
    EXPECT_TRUE(olderDone.Done());
    EXPECT_FALSE(newerDone.Done());
    EXPECT_EQ(rig.Indicate(second), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(olderDone.Wait().information, first.size());
    EXPECT_EQ(newerDone.Wait().information, second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), older.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), newer.begin()));
}

TEST(Reads, TheReadAfter256ParkedOnesFindsNoPacketAndFailsForLackOfResources) {
    // With 256 packets, reads 0 to 255 park and buffers[256] is left for the read that must fail.
    // Neither vector grows afterwards, so buffers and records keep their addresses while reads are
    // pending.
    std::vector<std::vector<std::uint8_t>> buffers(PACKET_POOL_SIZE + 1, ReadBuffer(32));
    std::vector<client::Overlapped> parked(PACKET_POOL_SIZE);
    Rig rig;
    for (std::size_t i = 0; i < parked.size(); ++i) {
        ASSERT_EQ(rig.client.ReadAsync(buffers[i], parked[i]), STATUS_PENDING) << "read " << i;
    }
    const client::IoStatus refused = rig.client.Read(buffers.back());
    EXPECT_EQ(refused.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(refused.information, 0u);
    EXPECT_EQ(ndis::AllocatedPackets(), PACKET_POOL_SIZE);

    rig.client.Close();
    // Each parked read is waited for before the packets are counted again, so that no read still
    // being cancelled can hold one.
    for (auto& read : parked) EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(ndis::AllocatedPackets(), 0u);
}

TEST(Reads, ParkingAndCancellingFarMoreReadsThanThePoolHoldsNeverExhaustsIt) {
    Rig rig;
    // The baseline is taken once the rig exists, so MDLs that its setup holds do not count as left
    // behind by the reads.
    const std::size_t mdlsBefore = testbench::Outstanding().mdls;
    auto buffer = ReadBuffer(64);
    // This makes 4 * 256 = 1024 rounds. If each cancelled read kept its packet, read 256 would
    // find none and not pend; a rarer loss shows in the packet count after the loop.
    for (int i = 0; i < 4 * PACKET_POOL_SIZE; ++i) {
        client::Overlapped read;
        ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING) << "read " << i;
        ASSERT_EQ(rig.client.CancelIo(), STATUS_SUCCESS);
        // The wait has to come before the next round, which reuses the buffer, and before this
        // round's Overlapped goes out of scope.
        const client::IoStatus io = read.Wait();
        ASSERT_EQ(io.status, STATUS_CANCELLED) << "read " << i;
        ASSERT_EQ(io.information, 0u);
    }
    EXPECT_EQ(ndis::AllocatedPackets(), 0u);
    EXPECT_EQ(testbench::Outstanding().mdls, mdlsBefore);
    const OPEN_STATISTICS stats = rig.client.Statistics();
    EXPECT_EQ(stats.ReadsCompleted, 0u) << "a cancelled read changes no counter";
    EXPECT_EQ(stats.BytesReceived, 0u);
}

}  // namespace
}  // namespace vesk::receive_test

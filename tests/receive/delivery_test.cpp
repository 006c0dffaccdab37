// Delivery of a frame into the oldest parked read: the size rules an indication must pass, the copy
// from the lookahead or the adapter's transfer, transfers that pend or fail, the receive counters,
// and a read buffer that cannot be mapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "nt/core/faults.hpp"
#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

// The first `count` bytes of `buffer` are those of `frame`, and the rest are untouched.
void ExpectHolds(const std::vector<std::uint8_t>& buffer, const std::vector<std::uint8_t>& frame, std::size_t count) {
    ASSERT_LE(count, buffer.size());
    ASSERT_LE(count, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + count, buffer.begin())) << "the first " << count << " bytes";
    EXPECT_TRUE(std::all_of(buffer.begin() + count, buffer.end(), [](std::uint8_t b) { return b == kUntouched; }))
        << "the bytes behind the frame";
}

TEST(Delivery, IndicationsAreJudgedByTheirSizesBeforeAnythingElse) {
    // Every row parks a 64-byte read and indicates a broadcast header (which the address filter
    // accepts) with the sizes given. A header above 14 bytes is ignored with success; one below 14
    // is not an 802.3 header and is not accepted (the data would land short of byte 14, where
    // Information says it is); a packet or lookahead size that is not
    // positive as a signed 32-bit value is not accepted. Every call counts in FramesIndicated only.
    struct Row {
        const char* name;
        std::size_t headerSize;
        std::size_t lookaheadSize;
        UINT packetSize;
        NDIS_STATUS expected;
        std::optional<ULONG_PTR> delivered;  // Information of the filled read; empty: still parked
    };
    const Row rows[] = {
        {"a 14-byte header with its data", 14, 10, 10, NDIS_STATUS_SUCCESS, 24},
        {"a 13-byte header", 13, 10, 10, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"a 12-byte header, just both addresses", 12, 10, 10, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"a 15-byte header is ignored", 15, 10, 10, NDIS_STATUS_SUCCESS, std::nullopt},
        {"an 11-byte header", 11, 10, 10, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"no header", 0, 10, 10, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"packet size 0", 14, 10, 0, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"lookahead size 0", 14, 0, 10, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"packet and lookahead sizes 0", 14, 0, 0, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"packet size 0x80000000", 14, 10, 0x80000000u, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
        {"packet size 0xFFFFFFFF", 14, 10, 0xFFFFFFFFu, NDIS_STATUS_NOT_ACCEPTED, std::nullopt},
    };
    const auto frame = Frame(kBroadcast, kPeer, 10, 7);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto buffer = ReadBuffer(64);
        client::Overlapped read;
        Rig rig;
        ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);

        adapters::RawIndication raw;
        raw.header.assign(frame.begin(), frame.begin() + std::min(row.headerSize, kHeader));
        raw.header.resize(row.headerSize, 0x5A);
        raw.lookahead.assign(frame.begin() + kHeader, frame.begin() + kHeader + row.lookaheadSize);
        raw.packetSize = row.packetSize;
        EXPECT_EQ(rig.IndicateRaw(raw), row.expected);

        const OPEN_STATISTICS stats = rig.client.Statistics();
        EXPECT_EQ(stats.FramesIndicated, 1u);
        EXPECT_EQ(stats.FramesDropped, 0u);
        EXPECT_EQ(stats.ReadsCompleted, row.delivered ? 1u : 0u);
        EXPECT_EQ(read.Done(), row.delivered.has_value());
        if (row.delivered) {
            EXPECT_EQ(read.Wait().information, *row.delivered);
            // Header from byte 0, the lookahead's data right behind it.
            std::vector<std::uint8_t> expected(raw.header);
            expected.insert(expected.end(), raw.lookahead.begin(), raw.lookahead.end());
            ExpectHolds(buffer, expected, expected.size());
        } else {
            rig.client.Close();
            EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
            EXPECT_EQ(buffer, ReadBuffer(64));
        }
    }
}

TEST(Delivery, ALookaheadSizeOf0x80000000IsNotAcceptedAndNothingIsRead) {
    // No real lookahead has that size, so NDIS's call is made directly, with a short buffer that a
    // driver reading by the size given would overrun.
    auto buffer = ReadBuffer(64);
    client::Overlapped read;
    Rig rig;
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);
    const auto frame = Frame(kBroadcast, kPeer, 10);
    const std::span<const std::uint8_t> bytes(frame);
    EXPECT_EQ(CallReceiveHandler(ContextOf(rig.client.Handle()), bytes.first(kHeader), bytes.subspan(kHeader),
                                 0x80000000u, 10),
              NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_FALSE(read.Done());
    EXPECT_EQ(rig.client.Statistics().FramesIndicated, 1u);
    rig.client.Close();
    EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
}

TEST(Delivery, AReadHoldsTheHeaderAndAsMuchDataAsFitsWhetherCopiedOrTransferred) {
    // A frame of 200 data bytes. With an adapter lookahead of 256 the lookahead holds all of it
    // and the driver copies; with 64 the adapter transfers. Either way the read gets the header
    // and min(200, length - 14) data bytes, and Information is that plus 14.
    struct Row {
        const char* name;
        UINT lookaheadSize;
        std::size_t readLength;
        ULONG_PTR information;
    };
    const Row rows[] = {
        {"copied into a larger read", 256, 300, 214},
        {"copied into a read of exactly its size", 256, 214, 214},
        {"copied into a 100-byte read: header and 86 data bytes", 256, 100, 100},
        {"copied into a 14-byte read: the header alone", 256, 14, 14},
        {"transferred into a larger read", 64, 300, 214},
        {"transferred into a read of exactly its size", 64, 214, 214},
        {"transferred into a 100-byte read: header and 86 data bytes", 64, 100, 100},
        {"transferred into a 14-byte read: the header alone", 64, 14, 14},
    };
    const auto frame = Frame(kBroadcast, kPeer, 200, 0x01020304);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto buffer = ReadBuffer(row.readLength);
        client::Overlapped read;
        Rig rig(row.lookaheadSize);
        ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);
        EXPECT_EQ(rig.Indicate(frame), NDIS_STATUS_SUCCESS);

        const client::IoStatus io = read.Wait();
        EXPECT_EQ(io.status, STATUS_SUCCESS);
        EXPECT_EQ(io.information, row.information);
        ExpectHolds(buffer, frame, row.information);

        const auto transfers = rig.adapter.Transfers();
        if (row.lookaheadSize >= 200) {
            EXPECT_TRUE(transfers.empty()) << "the lookahead held the whole frame";
        } else {
            ASSERT_EQ(transfers.size(), 1u);
            EXPECT_EQ(transfers[0].byteOffset, 0u);
            EXPECT_EQ(transfers[0].bytesToTransfer, row.information - kHeader);
        }
        const OPEN_STATISTICS stats = rig.client.Statistics();
        EXPECT_EQ(stats.ReadsCompleted, 1u);
        EXPECT_EQ(stats.BytesReceived, row.information);
    }
}

TEST(Delivery, APendedTransferLetsTheIndicationReturnAndCompletesTheReadWhenTheAdapterFinishes) {
    auto buffer = ReadBuffer(214);
    client::Overlapped read;
    Rig rig(64);
    rig.adapter.PlanNext(adapters::Op::Transfer, {.finish = ndis::Finish::Pend});
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);
    const auto frame = Frame(kBroadcast, kPeer, 200, 9);

    EXPECT_EQ(rig.Indicate(frame), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(rig.adapter.Pending(adapters::Op::Transfer), 1u);
    EXPECT_FALSE(read.Done());
    EXPECT_EQ(rig.client.Statistics().ReadsCompleted, 0u);

    ASSERT_TRUE(rig.adapter.CompleteTransfer(NDIS_STATUS_SUCCESS, std::nullopt, 1));
    const client::IoStatus io = read.Wait();
    EXPECT_EQ(io.status, STATUS_SUCCESS);
    EXPECT_EQ(io.information, 214u);
    ExpectHolds(buffer, frame, 214);
    const OPEN_STATISTICS stats = rig.client.Statistics();
    EXPECT_EQ(stats.ReadsCompleted, 1u);
    EXPECT_EQ(stats.BytesReceived, 214u);
}

TEST(Delivery, AFailedTransferCompletesTheReadWithItsStatusAndIsCountedLikeASuccess) {
    // The transfer's status goes unchanged into the read; Information and BytesReceived take the
    // bytes the adapter reported (7 here) plus 14.
    struct Row {
        const char* name;
        ndis::Finish finish;
    };
    const Row rows[] = {{"failing at once", ndis::Finish::Now}, {"failing after it pended", ndis::Finish::Pend}};
    const NDIS_STATUS failure = NDIS_STATUS_INVALID_DATA;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto buffer = ReadBuffer(214);
        client::Overlapped read;
        Rig rig(64);
        adapters::Plan plan{.finish = row.finish};
        if (row.finish == ndis::Finish::Now) {
            plan.status = failure;
            plan.bytesReported = 7;
        }
        rig.adapter.PlanNext(adapters::Op::Transfer, plan);
        ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);

        EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 200)), NDIS_STATUS_SUCCESS);
        if (row.finish == ndis::Finish::Pend) {
            ASSERT_TRUE(rig.adapter.CompleteTransfer(failure, 7u));
        }
        const client::IoStatus io = read.Wait();
        EXPECT_EQ(io.status, failure);
        EXPECT_EQ(io.information, 21u);
        const OPEN_STATISTICS stats = rig.client.Statistics();
        EXPECT_EQ(stats.ReadsCompleted, 1u);
        EXPECT_EQ(stats.BytesReceived, 21u);
        EXPECT_EQ(stats.FramesDropped, 0u);
    }
}

TEST(Delivery, TheFourReceiveCountersCountIndicationsDropsAndCompletedReads) {
    auto buffer = ReadBuffer(64);
    client::Overlapped read;
    Rig rig;
    ASSERT_EQ(rig.client.SetStationAddress(kStation), STATUS_SUCCESS);
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);

    EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 100)), NDIS_STATUS_SUCCESS);  // fills the read: 64 bytes
    EXPECT_EQ(read.Wait().information, 64u);
    EXPECT_EQ(rig.Indicate(Frame(kStation, kPeer, 30)), NDIS_STATUS_SUCCESS);  // accepted, no read: dropped
    EXPECT_EQ(rig.Indicate(Frame(kStranger, kPeer, 30)), NDIS_STATUS_NOT_ACCEPTED);  // the filter refuses
    adapters::RawIndication longHeader;
    longHeader.header.assign(15, 0xFF);
    longHeader.lookahead.assign(10, 1);
    longHeader.packetSize = 10;
    EXPECT_EQ(rig.IndicateRaw(longHeader), NDIS_STATUS_SUCCESS);  // ignored by size

    const OPEN_STATISTICS stats = rig.client.Statistics();
    EXPECT_EQ(stats.FramesIndicated, 4u);
    EXPECT_EQ(stats.FramesDropped, 1u);
    EXPECT_EQ(stats.ReadsCompleted, 1u);
    EXPECT_EQ(stats.BytesReceived, 64u);
    EXPECT_EQ(stats.BytesSent, 0u);
    EXPECT_EQ(stats.SendsIssued, 0u);
    EXPECT_EQ(stats.SendsCompleted, 0u);
}

TEST(Delivery, AReadWhoseBufferCannotBeMappedFailsForLackOfResourcesWithNothingInIt) {
    auto buffer = ReadBuffer(64);
    client::Overlapped read, next;
    Rig rig;
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);

    nt::faults::FailNth(nt::faults::Site::MdlMapping, 1);
    EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 30)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nt::faults::InjectedCount(), 1u);
    nt::faults::Clear();
    const client::IoStatus io = read.Wait();
    EXPECT_EQ(io.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(io.information, 0u);
    EXPECT_EQ(buffer, ReadBuffer(64));

    // The read's packet went back: the next read is filled as usual.
    ASSERT_EQ(rig.client.ReadAsync(buffer, next), STATUS_PENDING);
    EXPECT_EQ(rig.Indicate(Frame(kBroadcast, kPeer, 30)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(next.Wait().information, 44u);
}

}  // namespace
}  // namespace vesk::receive_test

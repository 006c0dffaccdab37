// The handle's address filter: which frames a read receives, by the addresses in their header, the
// handle's station address and its accept-all switch; and two handles on one adapter, each with
// its own filter and counters. NDIS passes every frame (promiscuous bindings), so the driver's
// filter alone decides.
#include <gtest/gtest.h>

#include <optional>

#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

inline constexpr MacAddress kGroup{0x01, 0x00, 0x0E, 0x12, 0x34, 0x56};        // the driver's group prefix
inline constexpr MacAddress kIpMulticast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // not that prefix
inline constexpr MacAddress kNearGroup{0x01, 0x00, 0x0F, 0x12, 0x34, 0x56};    // differs in the third byte
inline constexpr MacAddress kNearBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
inline constexpr MacAddress kNearStation{0x02, 0x11, 0x22, 0x33, 0x44, 0x56};  // kStation but the last byte

struct FilterRow {
    const char* name;
    std::optional<MacAddress> station;  // set on the handle; empty: the all-zero address of a new handle
    bool acceptAll;
    MacAddress destination;
    MacAddress source;
    bool accepted;
};

// Parks a read, indicates the row's frame and checks what the driver did with it: an accepted
// frame fills the read (NDIS_STATUS_SUCCESS); a refused one leaves it parked
// (NDIS_STATUS_NOT_ACCEPTED) and counts in FramesIndicated only.
void CheckRow(const FilterRow& row) {
    SCOPED_TRACE(row.name);
    auto buffer = ReadBuffer(64);
    client::Overlapped read;
    Rig rig;
    if (row.station) {
        ASSERT_EQ(rig.client.SetStationAddress(*row.station), STATUS_SUCCESS);
    }
    ASSERT_EQ(rig.client.AcceptAll(row.acceptAll), STATUS_SUCCESS);
    ASSERT_EQ(rig.client.ReadAsync(buffer, read), STATUS_PENDING);

    const auto frame = Frame(row.destination, row.source, 20, 5);
    EXPECT_EQ(rig.Indicate(frame), row.accepted ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(read.Done(), row.accepted);
    const OPEN_STATISTICS stats = rig.client.Statistics();
    EXPECT_EQ(stats.FramesIndicated, 1u);
    EXPECT_EQ(stats.FramesDropped, 0u);
    if (row.accepted) {
        EXPECT_EQ(read.Wait().information, frame.size());
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    } else {
        rig.client.Close();
        EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
    }
}

TEST(Filter, AFrameIsAcceptedToOrFromTheStationAsBroadcastOrToTheGroupPrefix) {
    // Accepted when the destination or the source is the station address, the destination is
    // broadcast or begins 01 00 0E; anything else is refused unless accept-all is on. The near
    // misses differ from an accepted address in one byte.
    const FilterRow rows[] = {
        {"to the station", kStation, false, kStation, kPeer, true},
        {"from the station, to anyone", kStation, false, kStranger, kStation, true},
        {"from the station, to an IP multicast group", kStation, false, kIpMulticast, kStation, true},
        {"broadcast", kStation, false, kBroadcast, kPeer, true},
        {"to the 01 00 0E group prefix", kStation, false, kGroup, kPeer, true},
        {"to an IP multicast group (01 00 5E)", kStation, false, kIpMulticast, kPeer, false},
        {"to a group one byte off the prefix", kStation, false, kNearGroup, kPeer, false},
        {"to an address one byte off broadcast", kStation, false, kNearBroadcast, kPeer, false},
        {"to an address one byte off the station", kStation, false, kNearStation, kPeer, false},
        {"between two others", kStation, false, kStranger, kPeer, false},
        {"accept-all on: an IP multicast group", kStation, true, kIpMulticast, kPeer, true},
        {"accept-all on: between two others", kStation, true, kStranger, kPeer, true},
    };
    for (const FilterRow& row : rows) CheckRow(row);
}

TEST(Filter, ANewHandlesAllZeroStationAddressAcceptsFramesToAndFromThatAddress) {
    // Right after open the station address is 00-00-00-00-00-00 and accept-all is off, so besides
    // broadcast and the group prefix the filter accepts exactly the frames with a zero address.
    const FilterRow rows[] = {
        {"to 00-00-00-00-00-00", std::nullopt, false, kZero, kPeer, true},
        {"from 00-00-00-00-00-00", std::nullopt, false, kStranger, kZero, true},
        {"broadcast", std::nullopt, false, kBroadcast, kPeer, true},
        {"to the group prefix", std::nullopt, false, kGroup, kPeer, true},
        {"between two others", std::nullopt, false, kStranger, kPeer, false},
        {"to an IP multicast group", std::nullopt, false, kIpMulticast, kPeer, false},
    };
    for (const FilterRow& row : rows) CheckRow(row);
}

TEST(Filter, TwoHandlesOnOneAdapterFilterAndCountEachOnItsOwn) {
    auto mine = ReadBuffer(64), theirs = ReadBuffer(64);
    client::Overlapped myRead, theirRead;
    Rig rig;
    testbench::VeskClient other = rig.bench.Open();
    ASSERT_EQ(other.SetPacketFilter(kPromiscuous), STATUS_SUCCESS);
    ASSERT_EQ(rig.client.SetStationAddress(kStation), STATUS_SUCCESS);
    ASSERT_EQ(other.AcceptAll(true), STATUS_SUCCESS);
    ASSERT_EQ(rig.client.ReadAsync(mine, myRead), STATUS_PENDING);
    ASSERT_EQ(other.ReadAsync(theirs, theirRead), STATUS_PENDING);

    // Between two others: only the accept-all handle takes it.
    const auto stray = Frame(kStranger, kPeer, 20, 1);
    ASSERT_EQ(rig.adapter.IndicateAndWait(stray).value(), 2u);
    EXPECT_FALSE(myRead.Done());
    EXPECT_EQ(theirRead.Wait().information, stray.size());
    EXPECT_TRUE(std::equal(stray.begin(), stray.end(), theirs.begin()));

    // To the first handle's station: it fills that read; the other handle has none parked.
    const auto directed = Frame(kStation, kPeer, 20, 2);
    ASSERT_EQ(rig.adapter.IndicateAndWait(directed).value(), 2u);
    EXPECT_EQ(myRead.Wait().information, directed.size());
    EXPECT_TRUE(std::equal(directed.begin(), directed.end(), mine.begin()));

    const OPEN_STATISTICS first = rig.client.Statistics(), second = other.Statistics();
    EXPECT_EQ(first.FramesIndicated, 2u);
    EXPECT_EQ(first.FramesDropped, 0u);
    EXPECT_EQ(first.ReadsCompleted, 1u);
    EXPECT_EQ(second.FramesIndicated, 2u);
    EXPECT_EQ(second.FramesDropped, 1u);
    EXPECT_EQ(second.ReadsCompleted, 1u);
}

}  // namespace
}  // namespace vesk::receive_test

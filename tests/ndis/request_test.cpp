// Requests: the OIDs the scripted adapter answers (through AnswerStandardOid), the length rules of
// queries and sets, and the per-binding packet filter NDIS keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>

#include <cstring>

#include "nt/core/processors.hpp"
#include "nt/core/verifier.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using adapters::Op;
using adapters::Plan;

// Lays the addresses end to end in the order given, 6 bytes each with no count or padding, as the
// multicast list expects. Two addresses give 12 bytes.
std::vector<std::uint8_t> Concat(std::initializer_list<MacAddress> addresses) {
    std::vector<std::uint8_t> bytes;
    for (const MacAddress& a : addresses) {
        bytes.insert(bytes.end(), a.begin(), a.end());
    }
    return bytes;
}

// Each test starts with one open binding whose packet filter is still 0.
class Requests : public NdisTest {
protected:
    void SetUp() override { OpenNow(binding_); }
    // GoogleTest runs this even when a failed ASSERT has ended the test body early, so the binding
    // is closed in that case too.
    void TearDown() override { CloseNow(binding_); }
    TestBinding binding_;
};

// The rows show one contract: on success the bytes written are the value's size and the bytes
// needed are 0; when the room is too small nothing is written and the full size is reported as
// needed.
TEST_F(Requests, QueriesAnswerTheAdaptersValuesOrSayHowMuchRoomTheyNeed) {
    // Expected values come from DefaultAdapterOptions: 1500-byte frames, link speed 1,000,000,
    // connected, station and permanent address kStation, one listed group, lookahead 32.
    const std::vector<std::uint8_t> station(kStation.begin(), kStation.end());
    struct Row {
        const char* name;
        NDIS_OID oid;
        // Room may exceed the value. The link speed writes 4 bytes into 8, and the multicast list
        // writes 6 bytes into 12 because one group is listed.
        UINT room;
        NDIS_STATUS status;
        std::vector<std::uint8_t> value;  // the bytes written
        // An unknown OID reports 0 here, because no larger buffer would make the query succeed.
        UINT needed;
    } rows[] = {
        {"maximum frame size", OID_GEN_MAXIMUM_FRAME_SIZE, 4, NDIS_STATUS_SUCCESS, UlongBytes(1500), 0},
        {"maximum total size", OID_GEN_MAXIMUM_TOTAL_SIZE, 4, NDIS_STATUS_SUCCESS, UlongBytes(1514), 0},
        {"link speed in a larger buffer", OID_GEN_LINK_SPEED, 8, NDIS_STATUS_SUCCESS, UlongBytes(1'000'000),
         0},
        {"connect status", OID_GEN_MEDIA_CONNECT_STATUS, 4, NDIS_STATUS_SUCCESS,
         UlongBytes(NdisMediaStateConnected), 0},
        {"current lookahead", OID_GEN_CURRENT_LOOKAHEAD, 4, NDIS_STATUS_SUCCESS, UlongBytes(32), 0},
        {"current address", OID_802_3_CURRENT_ADDRESS, 6, NDIS_STATUS_SUCCESS, station, 0},
        {"permanent address", OID_802_3_PERMANENT_ADDRESS, 6, NDIS_STATUS_SUCCESS, station, 0},
        {"multicast list", OID_802_3_MULTICAST_LIST, 12, NDIS_STATUS_SUCCESS, Concat({kGroupListed}), 0},
        {"multicast list size", OID_802_3_MAXIMUM_LIST_SIZE, 4, NDIS_STATUS_SUCCESS, UlongBytes(4), 0},
        {"frames sent", OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, UlongBytes(0), 0},
        {"frames received", OID_GEN_RCV_OK, 4, NDIS_STATUS_SUCCESS, UlongBytes(0), 0},
        {"receive errors", OID_GEN_RCV_ERROR, 4, NDIS_STATUS_SUCCESS, UlongBytes(0), 0},
        {"the packet filter, answered by NDIS", OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_SUCCESS,
         UlongBytes(0), 0},
        {"current address, 5 bytes of room",
         OID_802_3_CURRENT_ADDRESS,
         5,
         NDIS_STATUS_BUFFER_TOO_SHORT,
         {},
         6},
        {"link speed, 3 bytes of room", OID_GEN_LINK_SPEED, 3, NDIS_STATUS_BUFFER_TOO_SHORT, {}, 4},
        {"no room at all", OID_GEN_MAXIMUM_FRAME_SIZE, 0, NDIS_STATUS_BUFFER_TOO_SHORT, {}, 4},
        {"the packet filter, 2 bytes of room",
         OID_GEN_CURRENT_PACKET_FILTER,
         2,
         NDIS_STATUS_BUFFER_TOO_SHORT,
         {},
         4},
        {"an unknown OID", 0x0FFFFFFF, 16, NDIS_STATUS_INVALID_OID, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The buffer is filled with 0xEE, so a byte that is counted as written but was never
        // stored differs from the expected value.
        OidRequest query(NdisRequestQueryInformation, row.oid, std::vector<std::uint8_t>(row.room, 0xEE));
        EXPECT_EQ(Request(binding_, query.request), row.status);
        const auto& info = query.request.DATA.QUERY_INFORMATION;
        EXPECT_EQ(info.BytesWritten, row.value.size());
        EXPECT_EQ(info.BytesNeeded, row.needed);
        EXPECT_EQ(std::vector<std::uint8_t>(query.buffer.begin(), query.buffer.begin() + info.BytesWritten),
                  row.value);
    }
}

TEST_F(Requests, TheSupportedListNamesEveryOidAnswered) {
    // The number of OIDs is not known in advance, so the buffer is generous; a list longer than
    // 256 bytes would fail the assertion below.
    OidRequest query(NdisRequestQueryInformation, OID_GEN_SUPPORTED_LIST, std::vector<std::uint8_t>(256));
    ASSERT_EQ(Request(binding_, query.request), NDIS_STATUS_SUCCESS);
    const UINT written = query.request.DATA.QUERY_INFORMATION.BytesWritten;
    // The list is an array of 4-byte values, so a remainder would mean a cut-off entry.
    ASSERT_EQ(written % 4, 0u);
    std::vector<ULONG> oids(written / 4);
    std::memcpy(oids.data(), query.buffer.data(), written);
    for (NDIS_OID oid : oids) {
        SCOPED_TRACE(oid);
        // Each listed OID gets plenty of room as well, so a failure means the OID is not answered
        // and not that its buffer was short.
        OidRequest each(NdisRequestQueryInformation, oid, std::vector<std::uint8_t>(256));
        EXPECT_EQ(Request(binding_, each.request), NDIS_STATUS_SUCCESS);
    }
    // Without this an empty list would pass, since the loop would have nothing to check.
    EXPECT_THAT(oids, ::testing::Contains(OID_GEN_MEDIA_CONNECT_STATUS));
}

// All rows act on the same binding and adapter, so their order matters: the last accepted set of
// each OID fixes the state checked after the loop.
TEST_F(Requests, SetsCheckTheirBuffers) {
    // The adapter's multicast list has room for 4 addresses.
    struct Row {
        const char* name;
        NDIS_OID oid;
        std::vector<std::uint8_t> value;
        NDIS_STATUS status;
        UINT read;
        // Needed depends on the error. Seven bytes of multicast list are rounded up to two whole
        // addresses, 12 bytes, while five addresses (30 bytes) are answered with the capacity, 4 *
        // 6 = 24. Repeated addresses count towards that limit.
        UINT needed;
    } rows[] = {
        {"a packet filter of 3 bytes",
         OID_GEN_CURRENT_PACKET_FILTER,
         {1, 0, 0},
         NDIS_STATUS_INVALID_LENGTH,
         0,
         4},
        {"a packet filter with an unknown bit", OID_GEN_CURRENT_PACKET_FILTER, UlongBytes(0x1000),
         NDIS_STATUS_NOT_SUPPORTED, 0, 0},
        {"a packet filter", OID_GEN_CURRENT_PACKET_FILTER, UlongBytes(NDIS_PACKET_TYPE_BROADCAST),
         NDIS_STATUS_SUCCESS, 4, 0},
        {"a multicast list of 7 bytes", OID_802_3_MULTICAST_LIST, std::vector<std::uint8_t>(7, 0x01),
         NDIS_STATUS_INVALID_LENGTH, 0, 12},
        {"5 multicast addresses", OID_802_3_MULTICAST_LIST,
         Concat({kGroupListed, kGroupListed, kGroupListed, kGroupListed, kGroupUnlisted}),
         NDIS_STATUS_MULTICAST_FULL, 0, 24},
        {"a unicast address in the multicast list", OID_802_3_MULTICAST_LIST, Concat({kGroupListed, kOther}),
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"a multicast list of two", OID_802_3_MULTICAST_LIST, Concat({kGroupListed, kGroupUnlisted}),
         NDIS_STATUS_SUCCESS, 12, 0},
        {"the link speed, which cannot be set", OID_GEN_LINK_SPEED, UlongBytes(10), NDIS_STATUS_NOT_SUPPORTED,
         0, 0},
        {"an unknown OID", 0x0FFFFFFF, UlongBytes(10), NDIS_STATUS_INVALID_OID, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OidRequest set(NdisRequestSetInformation, row.oid, row.value);
        EXPECT_EQ(Request(binding_, set.request), row.status);
        EXPECT_EQ(set.request.DATA.SET_INFORMATION.BytesRead, row.read);
        EXPECT_EQ(set.request.DATA.SET_INFORMATION.BytesNeeded, row.needed);
    }
    // These are the two addresses of the last accepted list. The refused sets that follow it, of
    // the link speed and an unknown OID, must leave both this list and the filter alone.
    EXPECT_THAT(adapter_->Port().MulticastList(), ::testing::ElementsAre(kGroupListed, kGroupUnlisted));
    EXPECT_EQ(Filter(binding_), NDIS_PACKET_TYPE_BROADCAST);
}

TEST_F(Requests, TheAdapterRecordsEachRequestWithItsData) {
    OidRequest set(NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, Concat({kGroupUnlisted}));
    ASSERT_EQ(Request(binding_, set.request), NDIS_STATUS_SUCCESS);
    // The room is 8 bytes but an address takes 6, so the recorded buffer length and the recorded
    // data can be told apart.
    OidRequest query(NdisRequestQueryInformation, OID_802_3_CURRENT_ADDRESS, std::vector<std::uint8_t>(8));
    ASSERT_EQ(Request(binding_, query.request), NDIS_STATUS_SUCCESS);
    const auto oids = adapter_->Oids();
    // Exactly two, so opening the binding in SetUp must not have been recorded as a request.
    ASSERT_EQ(oids.size(), 2u);
    EXPECT_EQ(oids[0].type, NdisRequestSetInformation);
    EXPECT_EQ(oids[0].oid, OID_802_3_MULTICAST_LIST);
    EXPECT_EQ(oids[0].data, Concat({kGroupUnlisted}));
    EXPECT_EQ(oids[1].type, NdisRequestQueryInformation);
    EXPECT_EQ(oids[1].bufferLength, 8u);
    // For a query the recorded data is the answer, without the two unused bytes of room; for a set
    // it is the value that was passed in.
    EXPECT_EQ(oids[1].data, std::vector<std::uint8_t>(kStation.begin(), kStation.end()));
}

TEST_F(Requests, APacketFilterTakesEffectForItsBindingOnlyWhenTheSetSucceeds) {
    // A second binding on the same adapter, whose filter must stay 0 throughout.
    TestBinding other;
    OpenNow(other);
    // The plan applies to the next request alone. The value sent is valid, so the planned status
    // is the one reason for the failure.
    adapter_->PlanNext(Op::Request, {.status = NDIS_STATUS_FAILURE});
    EXPECT_EQ(SetFilter(binding_, NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Filter(binding_), 0u);

    // A pended set takes effect when the adapter completes it with success.
    adapter_->PlanNext(Op::Request, {.finish = Finish::Pend});
    // Kept in a named local because the adapter still holds the request after the call returns
    // pending; it must live until its completion has been handled.
    OidRequest set(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER,
                   UlongBytes(NDIS_PACKET_TYPE_PROMISCUOUS));
    ASSERT_EQ(Request(binding_, set.request), NDIS_STATUS_PENDING);
    EXPECT_EQ(Filter(binding_), 0u);
    ASSERT_TRUE(adapter_->CompleteRequest().ok());
    // CompleteRequest may leave the handler call queued on a processor, so the queues are emptied
    // before the completion is counted.
    nt::processors::Drain();
    ASSERT_EQ(binding_.Count(Handler::RequestComplete), 1u);
    // Comparing addresses shows that the completion names this very request and not a copy.
    EXPECT_EQ(binding_.CallsOf(Handler::RequestComplete)[0].object, &set.request);
    EXPECT_EQ(Filter(binding_), static_cast<ULONG>(NDIS_PACKET_TYPE_PROMISCUOUS));
    EXPECT_EQ(Filter(other), 0u);
    CloseNow(other);
}

TEST_F(Requests, ARequestStillOutstandingCannotBeIssuedAgain) {
    adapter_->PlanNext(Op::Request, {.finish = Finish::Pend});
    OidRequest query(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, std::vector<std::uint8_t>(4));
    ASSERT_EQ(Request(binding_, query.request), NDIS_STATUS_PENDING);
    {
        // Covers just the second issue of the request, the one call expected to report a
        // violation.
        nt::verifier::Capture capture;
        EXPECT_EQ(Request(binding_, query.request), NDIS_STATUS_FAILURE);
        EXPECT_TRUE(capture.Saw("ndis.request-outstanding"));
    }
    // The refused second issue must not disturb the first, which can still be completed and then
    // reports success.
    ASSERT_TRUE(adapter_->CompleteRequest().ok());
    nt::processors::Drain();
    EXPECT_EQ(binding_.CallsOf(Handler::RequestComplete).at(0).status, NDIS_STATUS_SUCCESS);
    // Once completed, the same request may go out again.
    EXPECT_EQ(Request(binding_, query.request), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::ndis::testing

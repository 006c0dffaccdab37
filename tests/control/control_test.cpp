// Device control: OID requests passed through with their length rules, resets, the receive
// filter's settings, the statistics and the reserved code, each admitted only while one of the
// handle's four request blocks is free.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "control/support.hpp"
#include "testbench/bench.hpp"

namespace vesk::control_test {
namespace {

using adapters::Op;
using adapters::Plan;
using ndis::Finish;
using testbench::Bench;
using testbench::VeskClient;

// A comparison with this value afterwards shows that a refused or failed request wrote nothing
// into the caller's output.
constexpr std::uint8_t kUntouched = 0xEE;  // what an output buffer holds before a request

// Size 0 gives an empty vector, so rows without an output buffer go through the same comparison as
// the others.
std::vector<std::uint8_t> Untouched(std::size_t size) { return std::vector<std::uint8_t>(size, kUntouched); }

// Pads or cuts the address to count bytes: 8 gives the six address bytes and two of 0x77, while 5
// drops the last address byte.
std::vector<std::uint8_t> Bytes(const MacAddress& address, std::size_t count) {
    std::vector<std::uint8_t> bytes(address.begin(), address.end());
    bytes.resize(count, 0x77);
    return bytes;
}

// The tests open their own handles on the bench's adapter, and script how it finishes the sends,
// requests and resets that those handles cause.
class Controls : public ::testing::Test {
protected:
    // Whether the handle's receive filter takes a frame: an accepted frame with no read parked is
    // counted in FramesDropped, a refused one only in FramesIndicated.
    bool Accepts(VeskClient& client, const MacAddress& destination, const MacAddress& source) {
        // The answer is a difference of one in the drop counter, so a read parked on the handle
        // would take the frame and make an accepted frame look refused. Both readings are control
        // requests themselves and need a free request block. The packet filter must already let
        // the frame through to the driver.
        const ULONG before = client.Statistics().FramesDropped;
        EXPECT_EQ(adapter_.IndicateAndWait(Frame(destination, source, 60)).value(), 1u);
        return client.Statistics().FramesDropped == before + 1;
    }

    // Every block is back on the free list and the gate is idle.
    void ExpectIdle(VeskClient& client) {
        // The free blocks are counted at once, so a block has to be back on the list by the time
        // its request is seen to finish. The gate's holds are polled instead, which allows the
        // last one to be dropped slightly later.
        POPEN_CONTEXT open = ContextOf(client.Handle());
        EXPECT_EQ(FreeRequestBlocks(open), static_cast<std::size_t>(REQUEST_BLOCK_COUNT));
        EXPECT_TRUE(Eventually([&] { return PendingHolds(open) == 0; })) << PendingHolds(open);
    }

    // Must stay declared before adapter_: members are initialised in declaration order, and the
    // reference is taken from the bench.
    Bench bench_;
    adapters::ScriptedAdapter& adapter_ = bench_.Adapter();
};

TEST_F(Controls, AnOidBufferReachesTheAdapterOnlyWhenItsLengthsFollowTheRules) {
    // The rules: input length equals output length, is at least 9 (the head and one Data byte),
    // and Length is at most input length - 8. An issued request carries Data as its information
    // buffer and Length as InformationBufferLength; the adapter answers it with success here.
    struct Row {
        // Two rows each isolate one rule. With 8 bytes, Length 0 would satisfy the limit of 8 - 8
        // = 0, so the minimum of 9 alone refuses it. With Length 0xFFFFFFFF, adding 8 in 32 bits
        // gives 7, which would pass a test against 16; comparing Length with 16 - 8 = 8 refuses
        // it.
        const char* name;
        ULONG input;
        ULONG output;
        ULONG length;
        bool issued;
    } rows[] = {
        {"no buffers", 0, 0, 0, false},
        {"8 bytes: no Data byte", 8, 8, 0, false},
        {"9 bytes, Length 1", 9, 9, 1, true},
        {"9 bytes, Length 0: an empty information buffer", 9, 9, 0, true},
        {"16 bytes in, 24 out", 16, 24, 4, false},
        {"24 bytes in, 16 out", 24, 16, 4, false},
        {"Length 8 fills the 16-byte buffer's Data", 16, 16, 8, true},
        {"Length 9 runs one byte past it", 16, 16, 9, false},
        {"Length 0xFFFFFFFF, which a sum with 8 would wrap", 16, 16, 0xFFFFFFFF, false},
    };
    VeskClient client = bench_.Open();
    const std::uint8_t data[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0xF1};
    for (const ULONG code : {IOCTL_SET_OID, IOCTL_QUERY_OID}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (code == IOCTL_SET_OID ? " (set)" : " (query)"));
            const auto input = OidBuffer(OID_GEN_MAXIMUM_LOOKAHEAD, row.length, row.input, data);
            auto output = Untouched(row.output);
            // Taken anew for each row, so that a refused request must leave the log at this length
            // and an issued one must add exactly one entry.
            const std::size_t oidsBefore = adapter_.Oids().size();
            // Planned for issued rows only: a refused request never reaches the adapter, and its
            // plan would be left over for a later row.
            if (row.issued) adapter_.PlanNext(Op::Request, {Finish::Now, NDIS_STATUS_SUCCESS});

            const client::IoStatus io = client.Control(code, input, output);
            const auto oids = adapter_.Oids();
            if (!row.issued) {
                EXPECT_EQ(io.status, STATUS_UNSUCCESSFUL);
                EXPECT_EQ(io.information, 0u);
                EXPECT_EQ(output, Untouched(row.output));
                EXPECT_EQ(oids.size(), oidsBefore);
                continue;
            }
            EXPECT_EQ(io.status, STATUS_SUCCESS);
            // The byte count returned is the whole buffer, head included, and not Length: the row
            // with 9 bytes and Length 0 still returns 9.
            EXPECT_EQ(io.information, row.input);
            ASSERT_EQ(oids.size(), oidsBefore + 1);
            const adapters::OidCall& call = oids.back();
            EXPECT_EQ(call.type, code == IOCTL_SET_OID ? NdisRequestSetInformation : NdisRequestQueryInformation);
            EXPECT_EQ(call.oid, static_cast<NDIS_OID>(OID_GEN_MAXIMUM_LOOKAHEAD));
            EXPECT_EQ(call.bufferLength, row.length);
            // The bytes are compared for a set only, since a query's information buffer is there
            // for the adapter to fill. With Length 0 the expected vector is empty.
            if (code == IOCTL_SET_OID) {
                EXPECT_EQ(call.data, std::vector<std::uint8_t>(data, data + row.length));
            }
        }
    }
    // Eighteen requests have gone through four blocks by now, so a block lost on either the
    // refused or the issued path would show here.
    ExpectIdle(client);
}

// Covers both directions of the count: what the adapter wrote for a query and what it read for a
// set. Each request passes one buffer as input and output, so the bytes after the answer can be
// compared with those sent.
TEST_F(Controls, AnAnswerShorterThanTheOfferReturnsItsLengthAndLeavesTheRestOfDataAsSent) {
    VeskClient client = bench_.Open();
    // OID_GEN_LINK_SPEED is a 4-byte value (the adapter's default speed); 16 bytes are offered.
    auto query = OidBuffer(OID_GEN_LINK_SPEED, 16, 24, {}, 0xA5);
    client::IoStatus io = client.Control(IOCTL_QUERY_OID, query, query);
    EXPECT_EQ(io.status, STATUS_SUCCESS);
    EXPECT_EQ(io.information, 24u);
    // Length goes out as 16 and comes back as the 4 bytes written, while the information count
    // above stays at 8 + 16 = 24. The value ends at offset 12, which leaves 24 - 12 = 12 bytes of
    // the 0xA5 fill.
    EXPECT_EQ(LengthField(query), 4u);
    ULONG speed = 0;
    std::memcpy(&speed, query.data() + 8, 4);
    EXPECT_EQ(speed, ndis::AdapterOptions{}.linkSpeed);
    EXPECT_EQ(std::vector<std::uint8_t>(query.begin() + 12, query.end()), std::vector<std::uint8_t>(12, 0xA5));
    EXPECT_EQ(adapter_.Oids().back().bufferLength, 16u);

    // A set reports what the adapter read: a packet filter is 4 of the 8 bytes given.
    const std::uint8_t filter[8] = {NDIS_PACKET_TYPE_BROADCAST, 0, 0, 0, 1, 2, 3, 4};
    // Eight bytes of head and eight of Data make 16. The last four Data bytes are nonzero so that
    // the comparison below would notice if they were cleared.
    auto set = OidBuffer(OID_GEN_CURRENT_PACKET_FILTER, 8, 16, filter);
    io = client.Control(IOCTL_SET_OID, set, set);
    EXPECT_EQ(io.status, STATUS_SUCCESS);
    EXPECT_EQ(io.information, 16u);
    EXPECT_EQ(LengthField(set), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(set.begin() + 8, set.end()), std::vector<std::uint8_t>(filter, filter + 8));
}

// The rows reach failure by different routes: at once, from another processor before the call
// returns, and after pending. A row with an empty plan leaves the verdict to the adapter's own
// handling of the OID, as when 2 bytes are offered for the 4-byte link speed.
TEST_F(Controls, AFailedOidRequestEndsWithTheNdisStatusReturnsNothingAndGivesItsBlockBack) {
    struct Row {
        const char* name;
        ULONG code;
        NDIS_OID oid;
        ULONG length;
        Plan plan;
        std::optional<NDIS_STATUS> completedLater;  // pended: completed with this on processor 1
        NTSTATUS expected;
    } rows[] = {
        {"query failed at once", IOCTL_QUERY_OID, OID_GEN_LINK_SPEED, 4, {Finish::Now, NDIS_STATUS_INVALID_OID}, {},
         NDIS_STATUS_INVALID_OID},
        {"query the adapter finds too short", IOCTL_QUERY_OID, OID_GEN_LINK_SPEED, 2, {}, {},
         NDIS_STATUS_BUFFER_TOO_SHORT},
        {"set of an OID the adapter cannot set", IOCTL_SET_OID, OID_GEN_LINK_SPEED, 4, {}, {},
         NDIS_STATUS_NOT_SUPPORTED},
        {"set failed on another processor before NdisRequest returns", IOCTL_SET_OID, OID_802_3_MULTICAST_LIST, 6,
         {Finish::BeforeReturn, NDIS_STATUS_MULTICAST_FULL, 1}, {}, NDIS_STATUS_MULTICAST_FULL},
        {"query pended, then failed", IOCTL_QUERY_OID, OID_GEN_LINK_SPEED, 4, {Finish::Pend}, NDIS_STATUS_FAILURE,
         NDIS_STATUS_FAILURE},
    };
    VeskClient client = bench_.Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The buffer is exactly head plus Data, so the driver's length rules pass and the failure
        // can only come from the adapter.
        const auto input = OidBuffer(row.oid, row.length, 8 + row.length, {}, 0x01);
        auto output = Untouched(input.size());
        adapter_.PlanNext(Op::Request, row.plan);
        client::Overlapped request;
        // The call returns STATUS_PENDING even when the adapter fails the request at once; the
        // NDIS status is seen only in the completed request.
        EXPECT_EQ(client.ControlAsync(row.code, input, output, request), STATUS_PENDING);
        if (row.completedLater) {
            // Without this check a request that finished too early would pass unnoticed, and the
            // completion below would no longer be what ends it.
            ASSERT_FALSE(request.Done());
            ASSERT_TRUE(adapter_.CompleteRequest(*row.completedLater, 1).ok());
        }
        EXPECT_EQ(request.Wait().status, row.expected);
        EXPECT_EQ(output, Untouched(input.size()));
        ExpectIdle(client);
    }
}

// Holds all four blocks at the adapter, tries the other codes against the empty free list, then
// lets the queries finish one by one.
TEST_F(Controls, WithFourQueriesAtTheAdapterEveryOtherRequestIsRefusedUntilOneCompletes) {
    VeskClient client = bench_.Open();
    ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    // Set as the default rather than as a single plan, because each of the four queries has to
    // pend.
    adapter_.SetDefault(Op::Request, {Finish::Pend});
    // Keeps a request's buffer and its completion state together, so that both outlive the loop
    // that issues it and last until the adapter completes it.
    struct Query {
        std::vector<std::uint8_t> buffer = OidBuffer(OID_GEN_LINK_SPEED, 4, 12);
        client::Overlapped overlapped;
    };
    std::array<Query, REQUEST_BLOCK_COUNT> queries;
    for (Query& query : queries) {
        ASSERT_EQ(client.ControlAsync(IOCTL_QUERY_OID, query.buffer, query.buffer, query.overlapped), STATUS_PENDING);
    }
    ASSERT_EQ(adapter_.Pending(Op::Request), 4u);
    const std::size_t oidsBefore = adapter_.Oids().size();

    // No block, no service: also for the codes that never reach the adapter.
    const auto oid = OidBuffer(OID_GEN_LINK_SPEED, 4, 12);
    // This and the other inputs for known codes have acceptable lengths, so the refusals below
    // come from the missing block and not from a length check.
    const auto station = Bytes(kStationA, 6);
    struct Row {
        const char* name;
        ULONG code;
        std::vector<std::uint8_t> input;
        std::size_t output;
    } rows[] = {
        {"statistics", IOCTL_GET_STATISTICS, std::vector<std::uint8_t>(28), 28},
        {"accept-all on", IOCTL_ACCEPT_ALL_ON, {}, 0},
        {"accept-all off", IOCTL_ACCEPT_ALL_OFF, {}, 0},
        {"station address", IOCTL_SET_STATION_ADDRESS, station, 0},
        {"reset", IOCTL_RESET, {}, 0},
        {"reserved", IOCTL_RESERVED_7, {}, 0},
        {"query", IOCTL_QUERY_OID, oid, oid.size()},
        {"set", IOCTL_SET_OID, oid, oid.size()},
        {"unknown code", VESX_CONTROL_CODE(8), {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto output = Untouched(row.output);
        client::Overlapped request;
        // The refusal is already the call's return value, unlike a request that gets a block and
        // returns STATUS_PENDING.
        EXPECT_EQ(client.ControlAsync(row.code, row.input, output, request), STATUS_UNSUCCESSFUL);
        const client::IoStatus io = request.Wait();
        EXPECT_EQ(io.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(io.information, 0u);
        EXPECT_EQ(output, Untouched(row.output));
    }
    // Neither log may grow: a query, set or reset without a block has to be turned away before
    // NDIS is called.
    EXPECT_EQ(adapter_.Oids().size(), oidsBefore);
    EXPECT_TRUE(adapter_.Resets().empty());

    // One completion frees one block: the next request is served.
    ASSERT_TRUE(adapter_.CompleteRequest(std::nullopt, 1).ok());
    // The adapter completes its pending requests oldest first, so this completion belongs to
    // queries[0] and the loop below follows with 1, 2 and 3.
    EXPECT_EQ(queries[0].overlapped.Wait().status, STATUS_SUCCESS);
    std::vector<std::uint8_t> stats(28);
    EXPECT_EQ(client.Control(IOCTL_GET_STATISTICS, stats, stats).status, STATUS_SUCCESS);
    for (std::size_t i = 1; i < queries.size(); ++i) {
        ASSERT_TRUE(adapter_.CompleteRequest(std::nullopt, 0).ok());
        EXPECT_EQ(queries[i].overlapped.Wait().status, STATUS_SUCCESS);
    }
    // Ends the pending default before the handle closes: cleanup sends a packet filter request of
    // its own, which would otherwise pend with nobody left to complete it.
    adapter_.SetDefault(Op::Request, {});
    // The refused accept-all and station address changed nothing.
    EXPECT_FALSE(Accepts(client, kStationA, kStranger));
    ExpectIdle(client);
}

// Sends, requests and resets are kept in separate lists, but their sequence numbers come from one
// count and can be compared across the lists. The size checks come first because the comparisons
// index into the lists.
TEST_F(Controls, TheAdapterLogsSendsRequestsAndResetsInOneSequence) {
    VeskClient client = bench_.Open();
    ASSERT_EQ(client.Reset(), STATUS_SUCCESS);
    ASSERT_EQ(client.Write(Frame(kBroadcast, kStationA, 60)).status, STATUS_SUCCESS);
    ASSERT_TRUE(NT_SUCCESS(client.QueryOid(OID_GEN_MAXIMUM_FRAME_SIZE, 4).io.status));
    ASSERT_EQ(client.Reset(), STATUS_SUCCESS);
    const auto resets = adapter_.ResetCalls();
    const auto sent = adapter_.Sent();
    const auto oids = adapter_.Oids();
    ASSERT_EQ(resets.size(), 2u);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_FALSE(oids.empty());
    // Whatever the open itself asked, the query came after the write and before the second reset.
    EXPECT_LT(resets[0].sequence, sent[0].sequence);
    EXPECT_LT(sent[0].sequence, oids.back().sequence);
    EXPECT_LT(oids.back().sequence, resets[1].sequence);
    EXPECT_EQ(oids.back().oid, static_cast<NDIS_OID>(OID_GEN_MAXIMUM_FRAME_SIZE));
}

// The adapter's status is dropped on each route, at once, before the call returns or after
// pending: the caller sees STATUS_SUCCESS even for NDIS_STATUS_RESOURCES.
TEST_F(Controls, AResetSucceedsWhateverTheAdapterReports) {
    struct Row {
        const char* name;
        Plan plan;
        std::optional<NDIS_STATUS> completedLater;  // pended: completed with this on processor 1
    } rows[] = {
        {"succeeds at once", {}, {}},
        {"fails at once", {Finish::Now, NDIS_STATUS_FAILURE}, {}},
        {"fails on another processor before NdisReset returns", {Finish::BeforeReturn, NDIS_STATUS_FAILURE, 1}, {}},
        {"pends, then fails", {Finish::Pend}, NDIS_STATUS_RESOURCES},
        {"pends, then succeeds", {Finish::Pend}, NDIS_STATUS_SUCCESS},
    };
    VeskClient client = bench_.Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t resetsBefore = adapter_.Resets().size();
        adapter_.PlanNext(Op::Reset, row.plan);
        client::Overlapped reset;
        // Pending is returned for resets that finish at once as well, so callers learn the end of
        // a reset from its completion.
        EXPECT_EQ(client.ControlAsync(IOCTL_RESET, {}, {}, reset), STATUS_PENDING);
        if (row.completedLater) {
            ASSERT_FALSE(reset.Done());
            ASSERT_TRUE(adapter_.CompleteReset(*row.completedLater, 1).ok());
        }
        EXPECT_EQ(reset.Wait().status, STATUS_SUCCESS);
        EXPECT_EQ(adapter_.Resets().size(), resetsBefore + 1);
        ExpectIdle(client);
    }
}

// Five is one more than the number of blocks: if the resets kept theirs, the fifth would be
// refused instead of returning STATUS_PENDING.
TEST_F(Controls, FiveResetsInARowAreAllServedSinceEachGivesItsBlockBack) {
    VeskClient client = bench_.Open();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Resets 1 and 3 pend while 0, 2 and 4 finish at once, so blocks come back through both
        // paths.
        const bool pends = i % 2 == 1;
        adapter_.PlanNext(Op::Reset, pends ? Plan{Finish::Pend} : Plan{});
        client::Overlapped reset;
        ASSERT_EQ(client.ControlAsync(IOCTL_RESET, {}, {}, reset), STATUS_PENDING);
        if (pends) {
            ASSERT_TRUE(adapter_.CompleteReset(NDIS_STATUS_SUCCESS, 1).ok());
        }
        EXPECT_EQ(reset.Wait().status, STATUS_SUCCESS);
    }
    EXPECT_EQ(adapter_.Resets().size(), 5u);
    ExpectIdle(client);
}

TEST_F(Controls, ResetCompletionsFinishResetRequestsInTheOrderTheyArrived) {
    // The second reset returns at once while the first is pending: that return finishes the first
    // request, and the first reset's later completion finishes the second.
    VeskClient client = bench_.Open();
    // The two plans are used in the order they are queued: the first reset pends and the second
    // returns at once.
    adapter_.PlanNext(Op::Reset, {Finish::Pend});
    adapter_.PlanNext(Op::Reset, {Finish::Now, NDIS_STATUS_FAILURE});
    client::Overlapped first, second;
    ASSERT_EQ(client.ControlAsync(IOCTL_RESET, {}, {}, first), STATUS_PENDING);
    ASSERT_FALSE(first.Done());
    ASSERT_EQ(client.ControlAsync(IOCTL_RESET, {}, {}, second), STATUS_PENDING);
    // Nothing has completed the first reset at the adapter yet; the second one's immediate return
    // ended this request. That is sound for callers only because a reset's outcome is never
    // reported: the failure planned for the second shows here as success.
    ASSERT_TRUE(first.Done());
    EXPECT_EQ(first.Result().status, STATUS_SUCCESS);
    EXPECT_FALSE(second.Done());
    // One of the four blocks is still out, held by the second request until the adapter's late
    // completion arrives.
    EXPECT_EQ(FreeRequestBlocks(ContextOf(client.Handle())), 3u);

    ASSERT_TRUE(adapter_.CompleteReset(NDIS_STATUS_SUCCESS, 1).ok());
    EXPECT_EQ(second.Wait().status, STATUS_SUCCESS);
    ExpectIdle(client);
}

// Builds up a known set of counters first, then reads them with several buffer sizes. Both served
// rows expect the same numbers, so reading the statistics must not change them.
TEST_F(Controls, StatisticsAreTheSevenCountersInOrderAndNeedTwentyEightBytesEachWay) {
    VeskClient client = bench_.Open();
    ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    // Seven different values: three writes of 60, 61 and 62 bytes with the last still at the
    // adapter; four reads filled by broadcast frames of 60, 70, 80 and 90 bytes; five more
    // broadcast frames with no read parked; six frames the address filter refuses.
    for (std::size_t length : {60, 61}) ASSERT_EQ(client.Write(Frame(kStranger, kStationA, length)).status, STATUS_SUCCESS);
    // This send stays pending until the end of the test, which keeps SendsCompleted one below
    // SendsIssued. The frame and the overlapped state must live until it is completed.
    adapter_.PlanNext(Op::Send, {Finish::Pend});
    client::Overlapped write;
    const auto lastFrame = Frame(kStranger, kStationA, 62);
    ASSERT_EQ(client.WriteAsync(lastFrame, write), STATUS_PENDING);
    for (std::size_t length : {60, 70, 80, 90}) {
        std::vector<std::uint8_t> buffer(1514);
        client::Overlapped read;
        ASSERT_EQ(client.ReadAsync(buffer, read), STATUS_PENDING);
        ASSERT_EQ(adapter_.IndicateAndWait(Frame(kBroadcast, kStranger, length)).value(), 1u);
        ASSERT_EQ(read.Wait().status, STATUS_SUCCESS);
    }
    for (int i = 0; i < 5; ++i) ASSERT_EQ(adapter_.IndicateAndWait(Frame(kBroadcast, kStranger, 60)).value(), 1u);
    // No station address has been set on this handle, so frames to kStationB count as indicated
    // but not as dropped.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(adapter_.IndicateAndWait(Frame(kStationB, kStranger, 60)).value(), 1u);
    // BytesSent is 60 + 61 + 62 = 183 and includes the write still pending, so bytes are counted
    // at issue. FramesIndicated is 4 + 5 + 6 = 15. BytesReceived is 60 + 70 + 80 + 90 = 300, or
    // 256 + 44, hence the low byte 44 followed by 1. It covers only the frames that filled reads,
    // not the five dropped ones.
    const std::uint8_t expected[OPEN_STATISTICS_SIZE] = {
        183, 0, 0, 0,  // BytesSent
        3,   0, 0, 0,  // SendsIssued
        2,   0, 0, 0,  // SendsCompleted
        15,  0, 0, 0,  // FramesIndicated
        5,   0, 0, 0,  // FramesDropped
        44,  1, 0, 0,  // BytesReceived: 300
        4,   0, 0, 0,  // ReadsCompleted
    };

    struct Row {
        const char* name;
        std::size_t input;
        std::size_t output;
        bool served;
    } rows[] = {
        {"28 bytes each way", 28, 28, true},
        {"32 bytes each way: 28 come back", 32, 32, true},
        {"27 bytes in", 27, 28, false},
        {"no input", 0, 28, false},
        {"27 bytes out: the reply would not fit", 28, 27, false},
        {"no output", 28, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The input only has to be long enough: its 0x42 bytes are no valid statistics, and the
        // request is served all the same.
        const std::vector<std::uint8_t> input(row.input, 0x42);
        auto output = Untouched(row.output);
        const client::IoStatus io = client.Control(IOCTL_GET_STATISTICS, input, output);
        if (!row.served) {
            EXPECT_EQ(io.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(output, Untouched(row.output));
            continue;
        }
        EXPECT_EQ(io.status, STATUS_SUCCESS);
        EXPECT_EQ(io.information, 28u);
        EXPECT_EQ(std::vector<std::uint8_t>(output.begin(), output.begin() + 28),
                  std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
        // With 32 bytes of output the last four keep their fill; with 28 both sides are empty.
        EXPECT_EQ(std::vector<std::uint8_t>(output.begin() + 28, output.end()), Untouched(row.output - 28));
    }

    // The send has to finish before its frame goes out of scope, and the handle's cleanup would
    // wait for it.
    ASSERT_TRUE(adapter_.CompleteSend(NDIS_STATUS_SUCCESS, 0).ok());
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
}

// The refused rows check that the old address still works, not merely that the new one does not.
TEST_F(Controls, TheStationAddressTakesTheFirstSixBytesAndAShorterInputChangesNothing) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> input;
        NTSTATUS expected;
    } rows[] = {
        {"6 bytes", Bytes(kStationB, 6), STATUS_SUCCESS},
        {"8 bytes: the first 6 are the address", Bytes(kStationB, 8), STATUS_SUCCESS},
        {"5 bytes", Bytes(kStationB, 5), STATUS_UNSUCCESSFUL},
        {"no input", {}, STATUS_UNSUCCESSFUL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new handle for each row, so that an address set by an earlier row cannot affect the
        // next.
        VeskClient client = bench_.Open();
        ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
        ASSERT_EQ(client.SetStationAddress(kStationA), STATUS_SUCCESS);
        const client::IoStatus io = client.Control(IOCTL_SET_STATION_ADDRESS, row.input, {});
        EXPECT_EQ(io.status, row.expected);
        EXPECT_EQ(io.information, 0u);
        // The handle matches one station address at a time: after a success kStationB is accepted
        // and kStationA is not, and after a refusal it is the other way round.
        const bool changed = row.expected == STATUS_SUCCESS;
        EXPECT_EQ(Accepts(client, kStationB, kStranger), changed);
        EXPECT_EQ(Accepts(client, kStationA, kStranger), !changed);
    }
}

// Starts from a set station address and a frame that it refuses, so the first switch to on makes a
// visible difference.
TEST_F(Controls, AcceptAllSwitchesTheAddressFilterOffAndOn) {
    VeskClient client = bench_.Open();
    ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    ASSERT_EQ(client.SetStationAddress(kStationA), STATUS_SUCCESS);
    EXPECT_FALSE(Accepts(client, kStationB, kStranger));
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        const client::IoStatus io = client.Control(on ? IOCTL_ACCEPT_ALL_ON : IOCTL_ACCEPT_ALL_OFF, {}, {});
        EXPECT_EQ(io.status, STATUS_SUCCESS);
        EXPECT_EQ(io.information, 0u);
        EXPECT_EQ(Accepts(client, kStationB, kStranger), on);
        // Frames to the station's own address pass in both states, which shows that switching
        // accept-all off goes back to the stored address and does not lose it.
        EXPECT_TRUE(Accepts(client, kStationA, kStranger));
    }
}

// The code still takes a request block and completes like the others, so each row also checks that
// the block comes back.
TEST_F(Controls, TheReservedCodeSucceedsWithNothingBackWithOrWithoutBuffers) {
    struct Row {
        const char* name;
        std::size_t input;
        std::size_t output;
    } rows[] = {
        {"no buffers", 0, 0},
        {"input only", 16, 0},
        {"output only", 0, 16},
        {"input and output", 16, 16},
    };
    VeskClient client = bench_.Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::uint8_t> input(row.input, 0x42);
        auto output = Untouched(row.output);
        client::Overlapped request;
        EXPECT_EQ(client.ControlAsync(IOCTL_RESERVED_7, input, output, request), STATUS_PENDING);
        const client::IoStatus io = request.Wait();
        EXPECT_EQ(io.status, STATUS_SUCCESS);
        EXPECT_EQ(io.information, 0u);
        // A 16-byte output is left as it was, in keeping with the information count of 0.
        EXPECT_EQ(output, Untouched(row.output));
        ExpectIdle(client);
    }
}

// Three rows change one part of a valid code, the device type, the access or the transfer method,
// while keeping a known function number. They fail if the driver looks at the function number
// alone instead of the whole code.
TEST_F(Controls, ACodeOutsideTheEightIsRefusedWithNoData) {
    struct Row {
        const char* name;
        ULONG code;
    } rows[] = {
        {"function 8", CTL_CODE(VESX_DEVICE_TYPE, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)},
        {"another device type", CTL_CODE(0x8001, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)},
        {"the statistics function with read access", CTL_CODE(VESX_DEVICE_TYPE, 6, METHOD_BUFFERED, FILE_READ_ACCESS)},
        {"the query function with METHOD_NEITHER", CTL_CODE(VESX_DEVICE_TYPE, 1, METHOD_NEITHER, FILE_ANY_ACCESS)},
    };
    VeskClient client = bench_.Open();
    const std::size_t oidsBefore = adapter_.Oids().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // These lengths suit both kinds of request: 28 bytes each way is enough for the
        // statistics, and Length 20 plus the head of 8 is a valid OID buffer. Only the code itself
        // can be the reason for the refusal.
        const auto input = OidBuffer(OID_GEN_LINK_SPEED, 20, 28);
        auto output = Untouched(28);
        const client::IoStatus io = client.Control(row.code, input, output);
        EXPECT_EQ(io.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(io.information, 0u);
        EXPECT_EQ(output, Untouched(28));
        ExpectIdle(client);
    }
    EXPECT_EQ(adapter_.Oids().size(), oidsBefore);
}

// Handles bound to a counting adapter, which records the address of every request it is handed.
class CountedControls : public ::testing::Test, protected CountedBench {};

// The adapter records the address of each NDIS_REQUEST, which lies inside a block, so comparing
// addresses tells which block served which request.
TEST_F(CountedControls, RequestBlocksAreTakenInIndexOrderThenReusedInTheOrderTheyCameBack) {
    VeskClient client = bench_.Open();
    POPEN_CONTEXT open = ContextOf(client.Handle());
    // The open's size query went first, through block 0, which went back to the head.
    const auto atOpen = adapter_->Requests();
    ASSERT_EQ(atOpen.size(), 1u);
    EXPECT_EQ(atOpen[0], &open->RequestBlocks[0].Request);
    // Leaves out the open's own size query, so that index 0 is the first request this test issues.
    auto requests = [&] {
        auto all = adapter_->Requests();
        return std::vector<PNDIS_REQUEST>(all.begin() + 1, all.end());
    };
    // Pending requests keep their blocks, which forces each further query to take a different one.
    adapter_->SetRequestsPend(true);
    struct Query {
        std::vector<std::uint8_t> buffer = OidBuffer(OID_GEN_LINK_SPEED, 4, 12);
        client::Overlapped overlapped;
    };
    // A failed ASSERT here leaves only the lambda, not the test; the size checks after the loops
    // then stop it.
    auto issue = [&](Query& query) {
        ASSERT_EQ(client.ControlAsync(IOCTL_QUERY_OID, query.buffer, query.buffer, query.overlapped), STATUS_PENDING);
    };

    std::array<Query, 4> first;
    for (Query& query : first) issue(query);
    const auto taken = requests();
    ASSERT_EQ(taken.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(taken[i], &open->RequestBlocks[i].Request) << "block " << i;

    // Given back in the order 2, 0, 3, 1: the next four requests take them in that order.
    const std::size_t order[] = {2, 0, 3, 1};
    for (std::size_t index : order) {
        ASSERT_TRUE(adapter_->CompleteRequest(taken[index], index % 2));
        EXPECT_EQ(first[index].overlapped.Wait().status, STATUS_SUCCESS);
    }
    std::array<Query, 4> second;
    for (Query& query : second) issue(query);
    const auto retaken = requests();
    ASSERT_EQ(retaken.size(), 8u);
    // Blocks are taken from the head of the free list and returned at its tail. With the order 2,
    // 0, 3, 1, request 4 must therefore carry the address of block 2 and request 5 that of block
    // 0.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(retaken[4 + i], taken[order[i]]) << "request " << 4 + i;

    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(adapter_->CompleteRequest(retaken[4 + i]));
        EXPECT_EQ(second[i].overlapped.Wait().status, STATUS_SUCCESS);
    }
    // A code that never reaches the adapter takes its turn too: block 2 serves the statistics,
    // so the next query gets block 0.
    adapter_->SetRequestsPend(false);
    (void)client.Statistics();
    // The second round gave its blocks back in the order 2, 0, 3, 1 again. The statistics took
    // block 2 and returned it behind block 1, which leaves block 0 at the head for this query.
    Query next;
    issue(next);
    EXPECT_EQ(next.overlapped.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Requests().back(), taken[0]);
}

// A block's NDIS_REQUEST is reused, so a count left by its last user must be cleared before the
// request is issued.
TEST_F(CountedControls, ARequestAnsweredWithoutACountReportsNoneNotThePreviousRequestsOfItsBlock) {
    // Four queries answered with 4 bytes leave each block's NDIS_REQUEST with BytesWritten 4 (the
    // open's size query left block 0 so too). Then a query and a set, one per kind, that the
    // adapter finishes at once with success without writing a count.
    VeskClient client = bench_.Open();
    // One query per block is enough, even though each finishes before the next begins: a returned
    // block goes to the tail, so the four queries visit all four.
    for (int i = 0; i < REQUEST_BLOCK_COUNT; ++i) {
        auto query = OidBuffer(OID_GEN_LINK_SPEED, 4, 12);
        ASSERT_EQ(client.Control(IOCTL_QUERY_OID, query, query).status, STATUS_SUCCESS);
        ASSERT_EQ(LengthField(query), 4u);
    }
    // From here the adapter reports success but leaves the count field alone, so whatever the
    // driver put there before the call is what it reads back.
    adapter_->SetRequestsUnanswered(true);
    // Both kinds are needed because they read different fields, BytesWritten for a query and
    // BytesRead for a set. In the 32-bit layout the two share one offset, so a count left by a
    // query could also turn up in a set.
    for (ULONG code : {IOCTL_QUERY_OID, IOCTL_SET_OID}) {
        SCOPED_TRACE(code);
        auto request = OidBuffer(OID_GEN_LINK_SPEED, 4, 12);
        const client::IoStatus io = client.Control(code, request, request);
        EXPECT_EQ(io.status, STATUS_SUCCESS);
        EXPECT_EQ(io.information, 12u);
        // A leftover count would show here as 4. The information count remains the full 12 bytes,
        // since it follows the buffer's size and not the adapter's count.
        EXPECT_EQ(LengthField(request), 0u);
    }
}

}  // namespace
}  // namespace vesk::control_test

// Writes: the caller's buffer goes out unchanged as one frame, the write ends with the adapter's
// send status and Information 0, and the three send counters move whatever the outcome.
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

class Writes : public ::testing::Test {
protected:
    Bench bench_;
    adapters::ScriptedAdapter& adapter_ = bench_.Adapter();
};

TEST_F(Writes, EachSendOutcomeEndsTheWriteWithTheAdaptersStatusAndCountsItAsSent) {
    // The write's status is the NDIS send status unchanged, Information is 0 even on success, and
    // BytesSent, SendsIssued and SendsCompleted move alike for every outcome.
    struct Row {
        const char* name;
        std::size_t length;
        Plan plan;
        std::optional<NDIS_STATUS> completedLater;  // pended: completed with this on processor 1
        NTSTATUS expected;
    } rows[] = {
        {"60-byte frame sent at once", 60, {}, {}, STATUS_SUCCESS},
        {"send failing at once", 60, {Finish::Now, NDIS_STATUS_RESOURCES}, {}, NDIS_STATUS_RESOURCES},
        {"send completed on another processor before NdisSend returns", 60, {Finish::BeforeReturn, {}, 1}, {},
         STATUS_SUCCESS},
        {"send failed on another processor before NdisSend returns", 60,
         {Finish::BeforeReturn, NDIS_STATUS_FAILURE, 1}, {}, NDIS_STATUS_FAILURE},
        {"send pended, then completed", 60, {Finish::Pend}, NDIS_STATUS_SUCCESS, STATUS_SUCCESS},
        {"send pended, then failed", 60, {Finish::Pend}, NDIS_STATUS_RESET_IN_PROGRESS,
         NDIS_STATUS_RESET_IN_PROGRESS},
        {"a header alone", 14, {}, {}, STATUS_SUCCESS},
        {"a frame of the adapter's maximum total size", 1514, {}, {}, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VeskClient client = bench_.Open();
        const auto frame = Frame(kStationB, kStationA, row.length, static_cast<std::uint8_t>(row.length));
        const std::size_t sentBefore = adapter_.Sent().size();
        adapter_.PlanNext(Op::Send, row.plan);

        client::Overlapped write;
        EXPECT_EQ(client.WriteAsync(frame, write), STATUS_PENDING);
        if (row.completedLater) {
            ASSERT_FALSE(write.Done());
            const OPEN_STATISTICS inFlight = client.Statistics();
            EXPECT_EQ(inFlight.SendsIssued, 1u);
            EXPECT_EQ(inFlight.SendsCompleted, 0u);
            ASSERT_TRUE(adapter_.CompleteSend(*row.completedLater, 1).ok());
        }
        const client::IoStatus io = write.Wait();
        EXPECT_EQ(io.status, row.expected);
        EXPECT_EQ(io.information, 0u);

        const OPEN_STATISTICS stats = client.Statistics();
        EXPECT_EQ(stats.BytesSent, row.length);
        EXPECT_EQ(stats.SendsIssued, 1u);
        EXPECT_EQ(stats.SendsCompleted, 1u);
        const auto sent = adapter_.Sent();
        ASSERT_EQ(sent.size(), sentBefore + 1);
        EXPECT_EQ(sent.back().bytes, frame);
    }
}

TEST_F(Writes, AZeroLengthWriteIsRefusedWithoutReachingTheAdapter) {
    VeskClient client = bench_.Open();
    client::Overlapped write;
    EXPECT_EQ(client.WriteAsync({}, write), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(write.Wait().status, STATUS_UNSUCCESSFUL);

    EXPECT_TRUE(adapter_.Sent().empty());
    const OPEN_STATISTICS stats = client.Statistics();
    EXPECT_EQ(stats.BytesSent, 0u);
    EXPECT_EQ(stats.SendsIssued, 0u);
    EXPECT_EQ(stats.SendsCompleted, 0u);
}

TEST_F(Writes, WithEveryPacketHeldByAParkedReadAWriteIsRefusedUncounted) {
    VeskClient client = bench_.Open();
    ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    struct ParkedRead {
        std::array<std::uint8_t, 128> buffer{};
        client::Overlapped overlapped;
    };
    std::vector<std::unique_ptr<ParkedRead>> reads;
    for (int i = 0; i < PACKET_POOL_SIZE; ++i) {
        reads.push_back(std::make_unique<ParkedRead>());
        ASSERT_EQ(client.ReadAsync(reads.back()->buffer, reads.back()->overlapped), STATUS_PENDING);
    }
    const auto frame = Frame(kStationB, kStationA, 60);

    const client::IoStatus refused = client.Write(frame);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(adapter_.Sent().empty());
    OPEN_STATISTICS stats = client.Statistics();
    EXPECT_EQ(stats.SendsIssued, 0u);
    EXPECT_EQ(stats.BytesSent, 0u);

    // A delivered frame gives the oldest read's packet back, and the next write goes out.
    ASSERT_EQ(adapter_.IndicateAndWait(Frame(kBroadcast, kStranger, 60)).value(), 1u);
    ASSERT_TRUE(reads.front()->overlapped.Done());
    EXPECT_EQ(client.Write(frame).status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_.Sent().size(), 1u);
    stats = client.Statistics();
    EXPECT_EQ(stats.SendsIssued, 1u);
    EXPECT_EQ(stats.BytesSent, 60u);

    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    EXPECT_EQ(reads.front()->overlapped.Wait().status, STATUS_SUCCESS);
    for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]->overlapped.Wait().status, STATUS_CANCELLED) << "read " << i;
    }
}

TEST_F(Writes, AFrameWithoutAHeaderOrLongerThanTheAdapterCarriesIsRefusedAndChangesNothing) {
    // The limit is what the adapter answers to OID_GEN_MAXIMUM_TOTAL_SIZE when the handle opens;
    // an adapter that does not answer gets the 802.3 size, 1514 bytes, and one that answers more
    // than a write's 16-bit limit is held to 65535. A refused write completes at once with
    // STATUS_UNSUCCESSFUL, reaches no adapter, moves no counter and leaves the gate.
    struct Row {
        const char* name;
        UINT maximumFrameSize;             // the adapter's data bytes behind the header
        std::optional<NDIS_STATUS> query;  // the size query fails at once with this
        std::optional<ULONG> ownAnswer;    // the adapter answers the size query itself with this
        std::size_t longest;               // the longest write sent
    } rows[] = {
        {"an 802.3 adapter", 1500, {}, {}, 1514},
        {"an adapter of 100-byte frames", 100, {}, {}, 114},
        {"an adapter of 9000-byte frames", 9000, {}, {}, 9014},
        {"an adapter that does not answer the query", 9000, NDIS_STATUS_NOT_SUPPORTED, {}, 1514},
        {"an adapter that answers 70000 bytes", 65521, {}, 70000, 65535},
    };
    int adapters = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string name = u"size" + std::u16string(1, static_cast<char16_t>(u'0' + adapters++));
        ndis::AdapterOptions options;
        options.maximumFrameSize = row.maximumFrameSize;
        options.lookaheadSize = 64;
        adapters::ScriptedAdapter& adapter = bench_.AddAdapter(name, options);
        bench_.SetNicBinding(name);
        if (row.query) adapter.PlanNext(Op::Request, Plan{Finish::Now, *row.query});
        if (row.ownAnswer) {
            std::vector<std::uint8_t> answer(sizeof(ULONG));
            std::memcpy(answer.data(), &*row.ownAnswer, answer.size());
            adapter.AnswerQuery(OID_GEN_MAXIMUM_TOTAL_SIZE, answer);
        }
        VeskClient client = bench_.Open();
        ASSERT_EQ(adapter.Oids().size(), 1u);
        EXPECT_EQ(adapter.Oids().front().oid, ULONG{OID_GEN_MAXIMUM_TOTAL_SIZE});

        // 65536 + 60 bytes: a length taken as 16 bits would be a 60-byte frame.
        for (std::size_t length :
             {std::size_t{1}, std::size_t{13}, row.longest + 1, row.longest + 1000, std::size_t{65536 + 60}}) {
            SCOPED_TRACE(length);
            const client::IoStatus io = client.Write(Frame(kStationB, kStationA, length));
            EXPECT_EQ(io.status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(io.information, 0u);
        }
        const OPEN_STATISTICS refused = client.Statistics();
        EXPECT_EQ(refused.BytesSent, 0u);
        EXPECT_EQ(refused.SendsIssued, 0u);
        EXPECT_EQ(refused.SendsCompleted, 0u);
        EXPECT_TRUE(adapter.Sent().empty());
        EXPECT_EQ(PendingHolds(ContextOf(client.Handle())), 0);

        for (std::size_t length : {std::size_t{14}, row.longest}) {
            EXPECT_EQ(client.Write(Frame(kStationB, kStationA, length)).status, STATUS_SUCCESS) << length;
        }
        EXPECT_EQ(adapter.Sent().size(), 2u);
        EXPECT_EQ(client.Statistics().BytesSent, 14 + row.longest);
    }
}

// A bench whose handles bind to a counting adapter, which keeps no copy of the frames it is sent.
class CountedWrites : public ::testing::Test, protected CountedBench {};

TEST_F(CountedWrites, BytesSentWrapsModulo2To32WhileTheSendCountsStayExact) {
    // 65537 writes of the longest frame there is, 65535 bytes, come to 0xFFFFFFFF bytes; the next
    // passes 2^32 and leaves 0xFFFE. The adapter fails each at once: the bytes are counted when
    // the write is handed to NdisSend all the same.
    constexpr std::size_t kLength = 65535;
    constexpr int kWrites = 65537;
    auto jumbo = CountingAdapter::Create([] {
        adapters::CountingAdapterOptions options;
        options.adapter.deviceName = u"\\Device\\jumbo0";
        options.adapter.maximumFrameSize = kLength - ETHERNET_HEADER_SIZE;
        return options;
    }());
    bench_.SetNicBinding(u"jumbo0");
    jumbo->SetSendStatus(NDIS_STATUS_INVALID_PACKET);
    const std::vector<std::uint8_t> frame(kLength, 0x5A);
    VeskClient client = bench_.Open();
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(client.Write(frame).status, NDIS_STATUS_INVALID_PACKET) << "write " << i;
    }
    OPEN_STATISTICS stats = client.Statistics();
    EXPECT_EQ(stats.BytesSent, 0xFFFFFFFFu);
    EXPECT_EQ(stats.SendsIssued, ULONG{kWrites});

    ASSERT_EQ(client.Write(frame).status, NDIS_STATUS_INVALID_PACKET);
    stats = client.Statistics();
    EXPECT_EQ(stats.BytesSent, 0xFFFEu);
    EXPECT_EQ(stats.SendsIssued, ULONG{kWrites + 1});
    EXPECT_EQ(stats.SendsCompleted, ULONG{kWrites + 1});
    EXPECT_EQ(jumbo->Sends(), std::uint64_t{kWrites + 1});
    EXPECT_EQ(jumbo->BytesSent(), std::uint64_t{kWrites + 1} * kLength);
    client.Close();
}


TEST_F(CountedWrites, TheCountingAdapterCountsEveryOperationOfAHandlesLife) {
    {
        VeskClient client = bench_.Open();
        ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED), STATUS_SUCCESS);
        const std::vector<std::uint8_t> frame(60, 0x5A);
        ASSERT_EQ(client.Write(frame).status, STATUS_SUCCESS);
        ASSERT_EQ(client.Write(frame).status, STATUS_SUCCESS);
        ASSERT_EQ(client.Reset(), STATUS_SUCCESS);
    }
    const adapters::Counts counts = adapter_->Totals();
    EXPECT_EQ(counts.opens, 1u);
    EXPECT_EQ(counts.sends, 2u);
    EXPECT_EQ(counts.bytesSent, 120u);
    EXPECT_EQ(counts.requests, 3u) << "the open's size query, the filter set and cleanup's filter request";
    EXPECT_EQ(counts.resets, 1u);
    EXPECT_EQ(counts.transfers, 0u);
    EXPECT_EQ(counts.closes, 1u);
}

}  // namespace
}  // namespace vesk::control_test

// Writes: the caller's buffer goes out unchanged as one frame, the write ends with the adapter's
// send status and Information 0, and the three send counters move whatever the outcome.
#include <gtest/gtest.h>

#include <array>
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
    // BytesSent, SendsIssued and SendsCompleted move alike for every outcome. The adapter refuses
    // a frame longer than 14 + 1500 bytes itself, with NDIS_STATUS_INVALID_PACKET.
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
        {"1-byte frame", 1, {}, {}, STATUS_SUCCESS},
        {"frame longer than the medium carries", 1515, {}, {}, NDIS_STATUS_INVALID_PACKET},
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

// A bench whose handles bind to a counting adapter, which keeps no copy of the frames it is sent.
class CountedWrites : public ::testing::Test, protected CountedBench {};

TEST_F(CountedWrites, BytesSentWrapsModulo2To32WhileTheSendCountsStayExact) {
    // 511 writes of 8 MiB + 1 bytes come to 0xFF8001FF bytes; the 512th passes 2^32 and leaves
    // 0x200. The adapter fails each at once, as a medium refuses an oversized frame: the bytes
    // are counted when the write is handed to NdisSend all the same.
    constexpr std::size_t kLength = (std::size_t{8} << 20) + 1;
    adapter_->SetSendStatus(NDIS_STATUS_INVALID_PACKET);
    const std::vector<std::uint8_t> frame(kLength, 0x5A);
    VeskClient client = bench_.Open();
    for (int i = 0; i < 511; ++i) {
        ASSERT_EQ(client.Write(frame).status, NDIS_STATUS_INVALID_PACKET) << "write " << i;
    }
    OPEN_STATISTICS stats = client.Statistics();
    EXPECT_EQ(stats.BytesSent, 0xFF8001FFu);
    EXPECT_EQ(stats.SendsIssued, 511u);

    ASSERT_EQ(client.Write(frame).status, NDIS_STATUS_INVALID_PACKET);
    stats = client.Statistics();
    EXPECT_EQ(stats.BytesSent, 0x200u);
    EXPECT_EQ(stats.SendsIssued, 512u);
    EXPECT_EQ(stats.SendsCompleted, 512u);
    EXPECT_EQ(adapter_->Sends(), 512u);
    EXPECT_EQ(adapter_->BytesSent(), std::uint64_t{512} * kLength);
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
    EXPECT_EQ(counts.requests, 2u) << "the filter set and cleanup's filter request";
    EXPECT_EQ(counts.resets, 1u);
    EXPECT_EQ(counts.transfers, 0u);
    EXPECT_EQ(counts.closes, 1u);
}

}  // namespace
}  // namespace vesk::control_test

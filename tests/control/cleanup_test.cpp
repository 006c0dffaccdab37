// Writes and control requests while a handle's cleanup waits for a write still at the adapter:
// the cleanup waits, new writes are refused without a trace, and control requests are served.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "control/support.hpp"
#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"

namespace vesk::control_test {
namespace {

using adapters::Op;
using ndis::Finish;
using testbench::Bench;
using testbench::VeskClient;

// A handle with a write pended at the adapter whose last handle is being closed on another
// thread. The parked read that cleanup flushes shows that cleanup has begun; the pending write
// keeps it waiting for the gate. A reference on the file object lets requests still reach the
// driver, as requests the I/O manager had already started would.
class CleanupUnderWay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(client_.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
        ASSERT_EQ(client_.ReadAsync(readBuffer_, read_), STATUS_PENDING);
        adapter_.PlanNext(Op::Send, {Finish::Pend});
        ASSERT_EQ(client_.WriteAsync(frame_, write_), STATUS_PENDING);
        file_ = std::make_unique<testbench::HeldFile>(client_.Handle());
        closer_ = nt::sched::Spawn("closer", [this] {
            (void)client_.Close();
            closed_.store(true);
        });
        ASSERT_EQ(read_.Wait().status, STATUS_CANCELLED);
    }

    void TearDown() override {
        if (adapter_.Pending(Op::Send) != 0) {
            EXPECT_TRUE(adapter_.CompleteSend(NDIS_STATUS_SUCCESS, 1).ok());
        }
        (void)write_.Wait();
        if (closer_.joinable()) nt::sched::Join(closer_);
        file_.reset();  // the close goes out now
    }

    // A statistics request through the file object.
    OPEN_STATISTICS LateStatistics() {
        std::vector<std::uint8_t> reply(OPEN_STATISTICS_SIZE);
        client::Overlapped done;
        EXPECT_EQ(file_->Control(IOCTL_GET_STATISTICS, reply, reply, done), STATUS_PENDING);
        const client::IoStatus outcome = done.Wait();
        EXPECT_EQ(outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(outcome.information, static_cast<ULONG_PTR>(OPEN_STATISTICS_SIZE));
        return StatisticsFrom(reply);
    }

    Bench bench_;
    adapters::ScriptedAdapter& adapter_ = bench_.Adapter();
    VeskClient client_ = bench_.Open();
    const std::vector<std::uint8_t> frame_ = Frame(kStranger, kStationA, 60);
    std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(100);
    client::Overlapped read_;
    client::Overlapped write_;
    std::unique_ptr<testbench::HeldFile> file_;
    std::thread closer_;
    std::atomic<bool> closed_{false};
};

TEST_F(CleanupUnderWay, CleanupWaitsForTheWriteAtTheAdapterBeforeItZeroesTheFilter) {
    const auto zeroFilter = [](const adapters::OidCall& call) {
        return call.type == NdisRequestSetInformation && call.oid == OID_GEN_CURRENT_PACKET_FILTER &&
               call.data == std::vector<std::uint8_t>(4, 0);
    };
    EXPECT_FALSE(closed_.load());
    EXPECT_FALSE(zeroFilter(adapter_.Oids().back()));

    ASSERT_TRUE(adapter_.CompleteSend(NDIS_STATUS_SUCCESS, 1).ok());
    EXPECT_EQ(write_.Wait().status, STATUS_SUCCESS);
    nt::sched::Join(closer_);
    EXPECT_TRUE(closed_.load());
    EXPECT_TRUE(zeroFilter(adapter_.Oids().back()));
}

TEST_F(CleanupUnderWay, AWriteAfterCleanupHasBegunIsRefusedAndChangesNoCounter) {
    client::Overlapped done;
    EXPECT_EQ(file_->Write(Frame(kStranger, kStationA, 70), done), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(done.Wait().status, STATUS_UNSUCCESSFUL);

    EXPECT_EQ(adapter_.Sent().size(), 1u);
    const OPEN_STATISTICS stats = LateStatistics();
    EXPECT_EQ(stats.BytesSent, 60u);
    EXPECT_EQ(stats.SendsIssued, 1u);
    EXPECT_EQ(stats.SendsCompleted, 0u);
    EXPECT_FALSE(closed_.load());
}

TEST_F(CleanupUnderWay, AControlRequestAfterCleanupHasBegunIsServed) {
    EXPECT_EQ(LateStatistics().SendsIssued, 1u);

    auto query = OidBuffer(OID_GEN_MAXIMUM_FRAME_SIZE, 4, 12);
    client::Overlapped done;
    EXPECT_EQ(file_->Control(IOCTL_QUERY_OID, query, query, done), STATUS_PENDING);
    EXPECT_EQ(done.Wait().status, STATUS_SUCCESS);
    ULONG frameSize = 0;
    std::memcpy(&frameSize, query.data() + 8, 4);
    EXPECT_EQ(frameSize, ndis::AdapterOptions{}.maximumFrameSize);
    EXPECT_EQ(adapter_.Oids().back().oid, static_cast<NDIS_OID>(OID_GEN_MAXIMUM_FRAME_SIZE));
    EXPECT_FALSE(closed_.load());
}


// Closing a handle succeeds whatever the driver did; the handle's end says what it did.
TEST(HandleEnd, TheCleanupAndCloseStatusesAreThoseTheDriverCompletedWith) {
    struct Row {
        const char* name;
        std::optional<NDIS_STATUS> filterRequest;  // forced status of cleanup's filter request
        NTSTATUS cleanup;
    };
    const Row rows[] = {
        {"the filter request succeeds", std::nullopt, STATUS_SUCCESS},
        {"the filter request fails", NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        VeskClient client = bench.Open();
        if (row.filterRequest) bench.Adapter().PlanNext(Op::Request, {.status = *row.filterRequest});
        const testbench::HandleEnd end = client.CloseObserved();
        EXPECT_FALSE(client.IsOpen());
        ASSERT_TRUE(end.cleanup.sent);
        EXPECT_EQ(end.cleanup.returned, STATUS_PENDING);
        EXPECT_EQ(end.cleanup.outcome.status, row.cleanup);
        ASSERT_TRUE(end.close.sent);
        EXPECT_EQ(end.close.returned, STATUS_PENDING);
        EXPECT_EQ(end.close.outcome.status, STATUS_SUCCESS);
    }
}

TEST(HandleEnd, RequestsOnAHeldFileObjectReachTheDriverAfterItsCleanupAndTheCloseWaitsForTheHold) {
    Bench bench;
    VeskClient client = bench.Open();
    testbench::HeldFile held = client.CloseHolding();
    EXPECT_TRUE(held.End().cleanup.sent);
    EXPECT_FALSE(held.End().close.sent) << "the held reference keeps the file object";

    client::Overlapped read;
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(held.Read(buffer, read), STATUS_UNSUCCESSFUL) << "cleanup has begun: reads are refused";
    EXPECT_EQ(held.Statistics().SendsIssued, 0u);

    const testbench::HandleEnd end = held.Release();
    EXPECT_EQ(end.cleanup.outcome.status, STATUS_SUCCESS);
    ASSERT_TRUE(end.close.sent);
    EXPECT_EQ(end.close.outcome.status, STATUS_SUCCESS);
    EXPECT_TRUE(bench.Adapter().OpenBindings().empty());
}

}  // namespace
}  // namespace vesk::control_test

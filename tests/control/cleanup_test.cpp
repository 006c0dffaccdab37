// Writes and control requests while a handle's cleanup waits for a write still at the adapter:
// the cleanup waits, new writes are refused without a trace, and control requests are served.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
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
        file_ = std::make_unique<FileObjectRef>(client_.Handle());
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
        nt::io::Completion done;
        EXPECT_EQ(file_->Control(IOCTL_GET_STATISTICS, reply, reply, done), STATUS_PENDING);
        const nt::io::IoOutcome outcome = done.Wait();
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
    std::unique_ptr<FileObjectRef> file_;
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
    nt::io::Completion done;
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
    nt::io::Completion done;
    EXPECT_EQ(file_->Control(IOCTL_QUERY_OID, query, query, done), STATUS_PENDING);
    EXPECT_EQ(done.Wait().status, STATUS_SUCCESS);
    ULONG frameSize = 0;
    std::memcpy(&frameSize, query.data() + 8, 4);
    EXPECT_EQ(frameSize, ndis::AdapterOptions{}.maximumFrameSize);
    EXPECT_EQ(adapter_.Oids().back().oid, static_cast<NDIS_OID>(OID_GEN_MAXIMUM_FRAME_SIZE));
    EXPECT_FALSE(closed_.load());
}

}  // namespace
}  // namespace vesk::control_test

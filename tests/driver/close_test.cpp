// Ending a handle: cleanup clears the binding's packet filter once nothing is in flight, close
// unbinds and frees the record; each completes as it must whatever NDIS answers.
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "driver/support.hpp"
#include "ndis/control.hpp"
#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

using adapters::Op;
using adapters::Plan;
using ndis::Finish;
using nt::sched::Site;
using testbench::Bench;

// A bench with one handle open whose binding receives everything.
class HandleEnding : public ::testing::Test {
protected:
    // Throws because gtest's ASSERT macros cannot be used in a constructor. The filter set here is
    // the first entry in FilterSets for each test of this fixture: a size of 1 later means that
    // cleanup has sent no filter request yet.
    HandleEnding() {
        auto opened = bench_.OpenHandle();
        if (!opened.Ok()) throw std::runtime_error("HandleEnding: the open failed");
        handle_ = opened.Value();
        if (SetPacketFilter(handle_, NDIS_PACKET_TYPE_PROMISCUOUS) != STATUS_SUCCESS) {
            throw std::runtime_error("HandleEnding: setting the packet filter failed");
        }
    }

    // Bindings an indicated frame reaches.
    unsigned Reached() {
        // With the promiscuous filter in place the one binding takes the frame and the result is
        // 1; once cleanup has cleared the filter it is 0. A failed indication is recorded and also
        // gives 0, without reading a value that is not there.
        auto reached = adapter_.IndicateAndWait(Frame(60));
        EXPECT_TRUE(reached.ok());
        return reached.ok() ? reached.value() : 0;
    }

    // Holds once the unbinding has finished, so call it after FileEnd's Close or after
    // WaitForCloses.
    void ExpectNothingLeft() {
        EXPECT_EQ(DriverBlocks(), 0u);
        EXPECT_EQ(ndis::AllocatedPacketPools(), 0u);
        EXPECT_EQ(ndis::OpenBindings(), 0u);
        EXPECT_EQ(testbench::Outstanding().files, 0u);
    }

    ThreadWatch watch_;  // installed before the machine and removed after it
    Bench bench_;
    adapters::ScriptedAdapter& adapter_ = bench_.Adapter();
    client::Handle handle_{};
};

TEST_F(HandleEnding, CleanupSetsTheBindingsFilterToZeroAndCloseThenUnbindsAndFreesEverything) {
    // FileEnd sends cleanup and close as separate steps, which lets the test look at the handle,
    // and send it requests, between the two.
    FileEnd end(handle_);
    const RequestResult cleanup = end.Cleanup();
    // The filter request finished at once: completed inside DispatchCleanup, which still pends.
    EXPECT_EQ(cleanup.returned, STATUS_PENDING);
    // Pending as the return value and completed on return do not contradict each other: the first
    // is what the dispatch routine answered, the second says the request had ended by then.
    EXPECT_TRUE(cleanup.completedOnReturn);
    EXPECT_EQ(cleanup.outcome.status, STATUS_SUCCESS);
    const auto sets = FilterSets(adapter_);
    ASSERT_EQ(sets.size(), 2u);  // the handle's own, then cleanup's
    EXPECT_EQ(sets[1].bufferLength, 4u);
    EXPECT_EQ(sets[1].data, (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // Bound still, but NDIS passes it nothing; device control is still served.
    EXPECT_EQ(adapter_.OpenBindings().size(), 1u);
    EXPECT_EQ(Reached(), 0u);
    // Starts out as 0xFFFFFFFF, so the 0 read back below must have come from the query and not
    // from an untouched buffer.
    auto query = OidBuffer(OID_GEN_CURRENT_PACKET_FILTER, 4, 0xFFFFFFFF);
    client::Overlapped queried;
    end.Control(IOCTL_QUERY_OID, query, query, queried);
    EXPECT_EQ(queried.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(OidValue(query), 0u);
    // Cleanup leaves the binding alone; the unbinding belongs to close.
    EXPECT_TRUE(adapter_.Closes().empty());

    const RequestResult close = end.Close();
    EXPECT_EQ(close.returned, STATUS_PENDING);
    EXPECT_EQ(close.outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_.Closes().size(), 1u);
    ExpectNothingLeft();
}

TEST_F(HandleEnding, CleanupFlushesParkedReadsAsCancelledWithNothingWrittenOrCounted) {
    constexpr std::size_t kReads = 3;
    std::array<std::vector<std::uint8_t>, kReads> buffers;
    std::array<client::Overlapped, kReads> reads;
    for (std::size_t i = 0; i < kReads; ++i) {
        // The 0xAB pattern shows up even a single byte that the flush might write into the buffer.
        buffers[i].assign(64, 0xAB);
        ASSERT_EQ(client::ReadFile(handle_, buffers[i].data(), 64, reads[i]), STATUS_PENDING);
    }
    FileEnd end(handle_);
    EXPECT_EQ(end.Cleanup().outcome.status, STATUS_SUCCESS);
    for (std::size_t i = 0; i < kReads; ++i) {
        SCOPED_TRACE(i);
        // Decided: nothing was received, so the read is cancelled rather than a 14-byte success.
        const client::IoStatus read = reads[i].Wait();
        EXPECT_EQ(read.status, STATUS_CANCELLED);
        EXPECT_EQ(read.information, 0u);
        EXPECT_EQ(buffers[i], std::vector<std::uint8_t>(64, 0xAB));
    }
    // The counters live in the handle's record, so they have to be asked for after cleanup and
    // before close frees it.
    std::vector<std::uint8_t> reply(OPEN_STATISTICS_SIZE);
    client::Overlapped statistics;
    end.Control(IOCTL_GET_STATISTICS, reply, reply, statistics);
    ASSERT_EQ(statistics.Wait().status, STATUS_SUCCESS);
    OPEN_STATISTICS counters;
    std::memcpy(&counters, reply.data(), sizeof counters);
    EXPECT_EQ(counters.ReadsCompleted, 0u);
    EXPECT_EQ(counters.BytesReceived, 0u);
    EXPECT_EQ(end.Close().outcome.status, STATUS_SUCCESS);
    ExpectNothingLeft();
}

// A failing filter request must change nothing but the status cleanup reports:
// NDIS_STATUS_NOT_SUPPORTED comes back as it is, and the close after it still has to unbind and
// free the record.
TEST(CleanupAndClose, CleanupCompletesWithTheFilterRequestsStatusAndCloseStillFreesEverything) {
    struct Row {
        const char* name;
        Plan plan;
        std::optional<NDIS_STATUS> later;  // pended: completed by the test with this status
        NTSTATUS expected;
    };
    const Row rows[] = {
        {"succeeds at once", Plan{Finish::Now}, std::nullopt, STATUS_SUCCESS},
        {"fails at once", Plan{Finish::Now, NDIS_STATUS_NOT_SUPPORTED}, std::nullopt, NDIS_STATUS_NOT_SUPPORTED},
        {"fails on another processor before NdisRequest returns", Plan{Finish::BeforeReturn, NDIS_STATUS_FAILURE, 1},
         std::nullopt, NDIS_STATUS_FAILURE},
        {"pends and succeeds", Plan{Finish::Pend}, NDIS_STATUS_SUCCESS, STATUS_SUCCESS},
        {"pends and fails", Plan{Finish::Pend}, NDIS_STATUS_RESET_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new bench for each row keeps the adapter's lists free of earlier rows. This handle
        // sets no filter of its own, so the one filter set counted below is cleanup's.
        Bench bench;
        auto& adapter = bench.Adapter();
        auto opened = bench.OpenHandle();
        ASSERT_TRUE(opened.Ok());
        FileEnd end(opened.Value());
        adapter.PlanNext(Op::Request, row.plan);
        // The pended filter request is completed only once DispatchCleanup has returned.
        const RequestResult cleanup = end.Cleanup([&] {
            // The other rows have finished by now, and there is nothing at the adapter to
            // complete.
            if (!row.later) return;
            EXPECT_EQ(adapter.Pending(Op::Request), 1u);
            EXPECT_TRUE(adapter.CompleteRequest(*row.later, 1).ok());
        });
        EXPECT_EQ(cleanup.returned, STATUS_PENDING);
        // The return value is pending in each row; whether the request had already ended is what
        // tells the pended rows from the rest.
        EXPECT_EQ(cleanup.completedOnReturn, !row.later.has_value());
        EXPECT_EQ(cleanup.outcome.status, row.expected);
        EXPECT_EQ(FilterSets(adapter).size(), 1u);

        EXPECT_EQ(end.Close().outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(adapter.Closes().size(), 1u);
        EXPECT_EQ(DriverBlocks(), 0u);
        EXPECT_EQ(ndis::AllocatedPacketPools(), 0u);
        EXPECT_EQ(ndis::OpenBindings(), 0u);
    }
}

// Unlike cleanup, close does not pass the NDIS status on: a row failing with NDIS_STATUS_CLOSING
// still ends in STATUS_SUCCESS, with the record, pools and binding gone.
TEST(CleanupAndClose, CloseCompletesWithSuccessWhateverNdisReportsForTheUnbinding) {
    struct Row {
        const char* name;
        Plan plan;
        std::optional<NDIS_STATUS> later;  // pended: completed by the test with this status
    };
    const Row rows[] = {
        {"succeeds at once", Plan{Finish::Now}, std::nullopt},
        {"fails at once", Plan{Finish::Now, NDIS_STATUS_FAILURE}, std::nullopt},
        {"fails on another processor before NdisCloseAdapter returns",
         Plan{Finish::BeforeReturn, NDIS_STATUS_CLOSING, 1}, std::nullopt},
        {"pends and succeeds", Plan{Finish::Pend}, NDIS_STATUS_SUCCESS},
        {"pends and fails", Plan{Finish::Pend}, NDIS_STATUS_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        auto& adapter = bench.Adapter();
        auto opened = bench.OpenHandle();
        ASSERT_TRUE(opened.Ok());
        FileEnd end(opened.Value());
        // Cleanup runs with the default plan; the row's plan is set after it and applies to the
        // unbinding alone.
        ASSERT_EQ(end.Cleanup().outcome.status, STATUS_SUCCESS);
        adapter.PlanNext(Op::Close, row.plan);
        // The pended unbinding is completed only once DispatchClose has returned.
        const RequestResult close = end.Close([&] {
            if (!row.later) return;
            EXPECT_EQ(adapter.Pending(Op::Close), 1u);
            EXPECT_EQ(DriverBlocks(), 1u) << "the record lives until the unbinding finishes";
            EXPECT_TRUE(adapter.CompleteClose(*row.later, 1).ok());
        });
        EXPECT_EQ(close.returned, STATUS_PENDING);
        EXPECT_EQ(close.completedOnReturn, !row.later.has_value());
        EXPECT_EQ(close.outcome.status, STATUS_SUCCESS);
        EXPECT_EQ(DriverBlocks(), 0u);
        EXPECT_EQ(ndis::AllocatedPacketPools(), 0u);
        EXPECT_EQ(ndis::OpenBindings(), 0u);
    }
}

TEST_F(HandleEnding, CleanupWaitsForAWriteStillAtTheAdapterBeforeItClearsTheFilter) {
    // Keeps the write at the adapter, and with it a hold on the pending gate, until the test
    // completes it.
    adapter_.PlanNext(Op::Send, Plan{Finish::Pend});
    const auto frame = Frame(60);
    client::Overlapped write;
    ASSERT_EQ(client::WriteFile(handle_, frame.data(), static_cast<ULONG>(frame.size()), write), STATUS_PENDING);
    ASSERT_EQ(adapter_.Pending(Op::Send), 1u);

    // Closing runs on its own thread because it blocks in cleanup until the write is completed,
    // which this thread does. Follow makes the watch count the waits of that thread.
    Background closer([&] {
        watch_.Follow();
        client::CloseHandle(handle_);
        watch_.Unfollow();
    });
    // Not asserted: the send is completed below in any case, so that a fault cannot hang the test.
    EXPECT_TRUE(watch_.AwaitFollowedWaiting(1)) << "cleanup did not wait for the write";
    // The one set is the fixture's. A second would mean that cleanup had not waited.
    EXPECT_EQ(FilterSets(adapter_).size(), 1u) << "the filter request went out with the write in flight";
    EXPECT_FALSE(closer.Done());
    EXPECT_TRUE(adapter_.Closes().empty());

    // Ends the write and thereby cleanup's wait; the zero filter goes out after it.
    ASSERT_TRUE(adapter_.CompleteSend(NDIS_STATUS_SUCCESS, 1).ok());
    closer.Join();
    EXPECT_EQ(write.Wait().status, STATUS_SUCCESS);
    const auto sets = FilterSets(adapter_);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    // CloseHandle's return is not taken as the end of the unbinding, so the closes are waited for
    // before anything is counted.
    testbench::WaitForCloses();
    EXPECT_EQ(adapter_.Closes().size(), 1u);
    ExpectNothingLeft();
}

TEST_F(HandleEnding, CloseWaitsUntilTheCompletionThatFinishedCleanupHasLeftTheGate) {
    // Planned before the closer starts, so that cleanup's filter request is the one held at the
    // adapter.
    adapter_.PlanNext(Op::Request, Plan{Finish::Pend});
    Background closer([&] {
        watch_.Follow();
        client::CloseHandle(handle_);
        watch_.Unfollow();
    });
    // The request has to be pending before the pause is set: the pause is meant for its
    // completion, not for what the closing thread does on its way there.
    ASSERT_TRUE(Eventually([&] { return adapter_.Pending(Op::Request) == 1; }));
    // Stop the filter request's completion after it has completed the cleanup request and before
    // it leaves the gate: the I/O manager sends the close meanwhile.
    watch_.PauseAt({Site::IrpComplete, Site::SpinAcquire});
    ASSERT_TRUE(adapter_.CompleteRequest(std::nullopt, 1).ok());
    // Expectations and not assertions from here to Resume: returning early would leave the
    // completion paused and the closer waiting for it.
    EXPECT_TRUE(watch_.AwaitPaused());
    // The second wait of the followed thread is the one in close; the first falls within cleanup.
    EXPECT_TRUE(watch_.AwaitFollowedWaiting(2)) << "the close did not wait for the gate";
    EXPECT_TRUE(adapter_.Closes().empty());
    // The paused completion has yet to give back its hold, and the gate is part of the record.
    // Freed now, the record would be touched after its end.
    EXPECT_EQ(DriverBlocks(), 1u) << "the record is still in use";

    watch_.Resume();
    closer.Join();
    testbench::WaitForCloses();
    EXPECT_EQ(adapter_.Closes().size(), 1u);
    ExpectNothingLeft();
}

TEST_F(HandleEnding, CleanupWithEveryRequestBlockTakenCompletesUnsuccessfulAndLeavesTheFilterAlone) {
    FileEnd end(handle_);
    // Stop cleanup right after its wait, before it takes a block for the filter request.
    watch_.PauseAt({Site::Dispatch, Site::EventWait, Site::ListOperation});
    // Written by the closer thread and read after Join, which orders the two.
    RequestResult cleanup;
    Background closer([&] {
        watch_.Follow();
        cleanup = end.Cleanup();
        watch_.Unfollow();
    });
    ASSERT_TRUE(watch_.AwaitPaused());

    // Control requests are still served once cleanup has begun; four of them take every block.
    std::array<std::vector<std::uint8_t>, REQUEST_BLOCK_COUNT> queries;
    std::array<client::Overlapped, REQUEST_BLOCK_COUNT> done;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        // One plan for each query, so that each stays at the adapter and keeps its block. With a
        // query finished at once, a block would be free again and cleanup would find it.
        adapter_.PlanNext(Op::Request, Plan{Finish::Pend});
        queries[i] = OidBuffer(OID_GEN_LINK_SPEED, 4);
        EXPECT_EQ(end.Control(IOCTL_QUERY_OID, queries[i], queries[i], done[i]), STATUS_PENDING);
    }
    ASSERT_EQ(adapter_.Pending(Op::Request), REQUEST_BLOCK_COUNT);
    // Cleanup goes on to an empty free list. Its wait is already behind it, so it does not wait
    // for these queries.
    watch_.Resume();
    closer.Join();

    // With no block there is no filter request to wait for, so the status is returned directly and
    // not as pending.
    EXPECT_EQ(cleanup.returned, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(cleanup.outcome.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FilterSets(adapter_).size(), 1u);
    EXPECT_EQ(Reached(), 1u) << "the filter must stay as it was";

    // Each pass completes one request and then waits for query i, which relies on the adapter
    // finishing them in the order they were sent.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        ASSERT_TRUE(adapter_.CompleteRequest(std::nullopt, 1).ok());
        EXPECT_EQ(done[i].Wait().status, STATUS_SUCCESS);
    }
    EXPECT_EQ(end.Close().outcome.status, STATUS_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(HandleEnding, CloseOfARecordWithNoBindingFreesItAndSucceedsAtOnce) {
    FileEnd end(handle_);
    ASSERT_EQ(end.Cleanup().outcome.status, STATUS_SUCCESS);
    // No path of the driver leaves a handle unbound; the test unbinds it behind the driver's back.
    POPEN_CONTEXT open = end.Context();
    // Preset to pending, so that success below can have come from NdisCloseAdapter alone. Cleanup
    // had to run first, as its filter request needs the binding.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    NdisCloseAdapter(&status, open->BindingHandle);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    // Tells the driver that there is no binding left; with the old handle still in the record,
    // close would unbind a second time.
    open->BindingHandle = NO_BINDING;

    const RequestResult close = end.Close();
    // With no unbinding to wait for, close returns its final status instead of pending.
    EXPECT_EQ(close.returned, STATUS_SUCCESS);
    EXPECT_TRUE(close.completedOnReturn);
    EXPECT_EQ(close.outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_.Closes().size(), 1u) << "only the test's own close";
    ExpectNothingLeft();
}

TEST_F(HandleEnding, OnlyTheLastOfTheDuplicatedHandlesEndsTheBinding) {
    auto duplicate = client::DuplicateHandle(handle_);
    ASSERT_TRUE(duplicate.Ok());
    // Both handles refer to one file object, and cleanup is sent when the last of them closes.
    EXPECT_EQ(client::CloseHandle(handle_), STATUS_SUCCESS);
    EXPECT_EQ(FilterSets(adapter_).size(), 1u) << "no cleanup while a handle is left";
    EXPECT_TRUE(adapter_.Closes().empty());
    EXPECT_EQ(SetPacketFilter(duplicate.Value(), NDIS_PACKET_TYPE_BROADCAST), STATUS_SUCCESS);

    EXPECT_EQ(client::CloseHandle(duplicate.Value()), STATUS_SUCCESS);
    testbench::WaitForCloses();
    // Three sets: the fixture's promiscuous filter, the broadcast filter set through the
    // duplicate, and cleanup's zero.
    EXPECT_EQ(FilterSets(adapter_).size(), 3u);
    EXPECT_EQ(adapter_.Closes().size(), 1u);
    ExpectNothingLeft();
}

TEST(CleanupAndClose, AHandleCanBeOpenedDuplicatedAndClosedManyTimesWithNothingLeft) {
    Bench bench;
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        auto opened = bench.OpenHandle();
        ASSERT_TRUE(opened.Ok());
        auto duplicate = client::DuplicateHandle(opened.Value());
        ASSERT_TRUE(duplicate.Ok());
        ASSERT_EQ(client::CloseHandle(opened.Value()), STATUS_SUCCESS);
        ASSERT_EQ(client::CloseHandle(duplicate.Value()), STATUS_SUCCESS);
    }
    // Waited for once after the loop and not in each round, so an open may meet an earlier
    // unbinding still under way.
    testbench::WaitForCloses();
    // 64 and not 128, because a duplicate opens no binding of its own.
    EXPECT_EQ(bench.Adapter().Opens().size(), 64u);
    EXPECT_EQ(bench.Adapter().Closes().size(), 64u);
    EXPECT_EQ(DriverBlocks(), 0u);
    EXPECT_EQ(ndis::AllocatedPacketPools(), 0u);
    EXPECT_EQ(ndis::OpenBindings(), 0u);
    EXPECT_EQ(testbench::Outstanding().handles, 0u);
}

}  // namespace
}  // namespace vesk::driver_test

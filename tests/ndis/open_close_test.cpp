// Opening and closing bindings: the adapter found by name, the medium chosen from the caller's
// array, the handle in place before the open completes, and a close that waits for the handler
// calls already running and lets none start afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>

#include <atomic>
#include <thread>

#include "ndis/control.hpp"
#include "nt/core/processors.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using adapters::Op;
using adapters::Plan;

// Opens and closes bindings on a scripted adapter and checks the statuses, the recorded handler
// calls and the number of open bindings. Two of the closing tests hold a receive handler on
// processor 0 while the close goes on elsewhere, which forces the order of events instead of
// leaving it to timing. Such a test has to see the handler enter before it closes, and has to
// release it before it joins a thread or drains the processors.
class Opening : public NdisTest {};

// The adapter's medium is fixed by its creation options, so each row builds its own machine and
// adapter instead of using the fixture.
TEST(OpeningMedia, PicksTheFirstMediumOfTheCallersArrayThatTheAdapterHas) {
    // The index is into the caller's array; no medium in common is NDIS_STATUS_UNSUPPORTED_MEDIA.
    struct Row {
        const char* name;
        NDIS_MEDIUM adapterMedium;
        std::vector<NDIS_MEDIUM> media;
        NDIS_STATUS expected;
        // Compared for successful opens alone; in the failing rows the value plays no part.
        UINT index;
    } rows[] = {
        {"802.3 adapter, 802.3 first",
         NdisMedium802_3,
         {NdisMedium802_3, NdisMediumWan},
         NDIS_STATUS_SUCCESS,
         0},
        {"WAN adapter, WAN second", NdisMediumWan, {NdisMedium802_3, NdisMediumWan}, NDIS_STATUS_SUCCESS, 1},
        {"the first of two matches",
         NdisMedium802_3,
         {NdisMediumWan, NdisMedium802_3, NdisMedium802_3},
         NDIS_STATUS_SUCCESS,
         1},
        {"token ring adapter",
         NdisMedium802_5,
         {NdisMedium802_3, NdisMediumWan},
         NDIS_STATUS_UNSUPPORTED_MEDIA,
         0},
        {"an empty array", NdisMedium802_3, {}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nt::Machine machine({});
        adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
        options.adapter.medium = row.adapterMedium;
        auto adapter = adapters::ScriptedAdapter::Create(options);
        ASSERT_TRUE(adapter.ok()) << adapter.message();
        NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics();
        NDIS_HANDLE protocol = nullptr;
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        NdisRegisterProtocol(&status, &protocol, &record, sizeof record);
        TestBinding binding;
        Name name(kAdapterName);
        std::vector<NDIS_MEDIUM> media = row.media;
        NDIS_STATUS openError = NDIS_STATUS_PENDING;
        // Lies outside each row's array, so an index that the call never wrote cannot pass for an
        // expected 0 or 1.
        UINT index = 99;
        NdisOpenAdapter(&status, &openError, &binding.handle, &index, media.data(),
                        static_cast<UINT>(media.size()), protocol, &binding, name.get(), 0, nullptr);
        EXPECT_EQ(status, row.expected);
        if (status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(index, row.index);
            NdisCloseAdapter(&status, binding.handle);
        } else {
            EXPECT_EQ(OpenBindings(), 0u);
        }
        NdisDeregisterProtocol(&status, protocol);
    }
}

// The prefix row shows that the whole name has to match, and the lower-case row that letter case
// does not count.
TEST_F(Opening, FindsTheAdapterByNameIgnoringCase) {
    struct Row {
        const char* name;
        std::u16string adapter;
        NDIS_STATUS expected;
    } rows[] = {
        {"the registered name", kAdapterName, NDIS_STATUS_SUCCESS},
        {"another case", u"\\DEVICE\\scripted0", NDIS_STATUS_SUCCESS},
        {"no such adapter", u"\\Device\\Scripted1", NDIS_STATUS_ADAPTER_NOT_FOUND},
        {"a prefix of the name", u"\\Device\\Scripted", NDIS_STATUS_ADAPTER_NOT_FOUND},
        {"an empty name", u"", NDIS_STATUS_ADAPTER_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestBinding binding;
        // A failed open needs no close; the count after the loop shows that none of the rows left
        // a binding behind.
        EXPECT_EQ(Open(binding, row.adapter), row.expected);
        if (row.expected == NDIS_STATUS_SUCCESS) {
            CloseNow(binding);
        }
    }
    EXPECT_EQ(OpenBindings(), 0u);
}

TEST_F(Opening, EachBindingStartsWithAPacketFilterOfZero) {
    TestBinding first;
    TestBinding second;
    OpenNow(first);
    // Set before the second open, so a filter kept for the whole adapter, or copied from an
    // earlier binding, would show up in the query below.
    ASSERT_EQ(SetFilter(first, NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    OpenNow(second);
    // The buffer starts as 0xEE bytes, so a query that succeeded without writing anything could
    // not be taken for a filter of zero.
    OidRequest query(NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER,
                     std::vector<std::uint8_t>(4, 0xEE));
    EXPECT_EQ(Request(second, query.request), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.buffer, UlongBytes(0));
    EXPECT_EQ(adapter_->Port().OpenBindings(), 2u);
    CloseNow(first);
    CloseNow(second);
}

TEST_F(Opening, TheHandleIsInPlaceBeforeAPendedOpenCompletes) {
    adapter_->PlanNext(Op::Open, {.finish = Finish::Pend});
    TestBinding binding;
    ASSERT_EQ(Open(binding), NDIS_STATUS_PENDING);
    // The completion may run on another processor before the open returns, so the handler must be
    // able to rely on the handle already being stored.
    EXPECT_NE(binding.handle, nullptr);
    EXPECT_EQ(binding.Count(Handler::OpenComplete), 0u);

    ASSERT_TRUE(adapter_->CompleteOpen(NDIS_STATUS_SUCCESS, 1).ok());
    nt::processors::Drain();
    const auto opened = binding.CallsOf(Handler::OpenComplete);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(opened[0].cpu, 1);
    EXPECT_EQ(opened[0].irql, DISPATCH_LEVEL);
    // The handle stored while the open was pending is the one used from here on; the completion
    // makes it usable.
    EXPECT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    CloseNow(binding);
}

// The handle was stored when the open pended, so the protocol still holds a value after the
// failure. Using it must give NDIS_STATUS_FAILURE and a report, and the binding must no longer be
// counted.
TEST_F(Opening, AFailedOpenLeavesADeadHandle) {
    adapter_->PlanNext(Op::Open, {.finish = Finish::Pend});
    TestBinding binding;
    ASSERT_EQ(Open(binding), NDIS_STATUS_PENDING);
    ASSERT_TRUE(adapter_->CompleteOpen(NDIS_STATUS_OPEN_FAILED).ok());
    nt::processors::Drain();
    ASSERT_EQ(binding.Count(Handler::OpenComplete), 1u);
    EXPECT_EQ(binding.CallsOf(Handler::OpenComplete)[0].status, NDIS_STATUS_OPEN_FAILED);
    EXPECT_EQ(OpenBindings(), 0u);
    nt::verifier::Capture capture;
    EXPECT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(capture.Saw("ndis.bad-binding-handle"));
}

class Closing : public NdisTest {
protected:
    // A failed ASSERT leaves the test body at once, possibly with the handler still spinning;
    // setting the flag here ends that spin.
    ~Closing() override { released_.store(true); }  // never leave a processor held

    // A receive handler that holds its processor until released.
    void HoldReceives(TestBinding& binding) {
        // The flags are members, not locals of the test, because the handler can outlive a test
        // body that ended early. As released_ is never cleared, a handler called after the release
        // passes straight through.
        binding.onReceive = [this](TestBinding&, NDIS_HANDLE) {
            entered_.store(true);
            while (!released_.load()) {
                nt::sched::Spin(&released_);
            }
            // Set after the hold has ended and just before the return, so a true value means that
            // the handler has nothing left to do but return.
            returning_.store(true);
            return NDIS_STATUS_SUCCESS;
        };
    }
    // Without this wait the close could begin before the frame is delivered, and there would be no
    // running handler for it to wait for.
    void WaitEntered() {
        while (!entered_.load()) {
            std::this_thread::yield();
        }
    }
    std::atomic<bool> entered_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> returning_{false};
};

TEST_F(Closing, WaitsForHandlerCallsAlreadyRunningAndStopsNewIndications) {
    TestBinding binding;
    OpenNow(binding);
    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    HoldReceives(binding);
    const auto frame = Frame(kBroadcast, kOther, 40);
    ASSERT_TRUE(adapter_->Indicate(frame, 0).ok());
    WaitEntered();

    // Atomic because it is read while the closer runs. The two plain variables below are read
    // after the join, which orders them.
    std::atomic<bool> closed{false};
    bool handlerDoneAtClose = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    // The close blocks until the handler returns, and this thread is the one that releases the
    // handler, so the close needs a thread of its own.
    std::thread closer = nt::sched::Spawn("closer", [&] {
        NdisCloseAdapter(&status, binding.handle);
        handlerDoneAtClose = returning_.load();
        closed.store(true);
    });
    // The adapter hears of the close before NDIS waits for the running handler.
    while (adapter_->Closes().empty()) {
        std::this_thread::yield();
    }
    // Processor 1 is used because the held handler occupies processor 0; waiting for a delivery
    // there would never end.
    auto late = adapter_->IndicateAndWait(frame, 1);
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(late.value(), 0u) << "a closing binding gets no new indication";
    EXPECT_FALSE(closed.load());

    released_.store(true);
    nt::sched::Join(closer);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // Sampled directly after the close returned. Reading returning_ here instead would prove
    // nothing, since the handler may have finished between the close and the join.
    EXPECT_TRUE(handlerDoneAtClose);
    EXPECT_EQ(binding.Count(Handler::Receive), 1u);
    // There is no drain before this count, so the ReceiveComplete call belonging to the running
    // indication must also be over when the close returns.
    EXPECT_EQ(binding.Count(Handler::ReceiveComplete), 1u);
}

TEST_F(Closing, APendedCloseCompletesOnlyAfterTheRunningHandlerReturns) {
    TestBinding binding;
    OpenNow(binding);
    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    HoldReceives(binding);
    const auto frame = Frame(kBroadcast, kOther, 40);
    ASSERT_TRUE(adapter_->Indicate(frame, 0).ok());
    WaitEntered();

    adapter_->PlanNext(Op::Close, {.finish = Finish::Pend});
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // A pended close returns at once even with the handler held, so it can be made on the test's
    // own thread.
    NdisCloseAdapter(&status, binding.handle);
    ASSERT_EQ(status, NDIS_STATUS_PENDING);
    ASSERT_TRUE(adapter_->CompleteClose(NDIS_STATUS_SUCCESS, 1).ok());
    // Work on processor 1 runs in order: had the completion been queued there, it would have run
    // before this indication is delivered.
    ASSERT_TRUE(adapter_->IndicateAndWait(frame, 1).ok());
    EXPECT_EQ(binding.Count(Handler::CloseComplete), 0u);

    released_.store(true);
    // The release has to come first: processor 0 cannot run out of work while the handler spins on
    // it.
    nt::processors::Drain();
    const auto calls = binding.Calls();
    ASSERT_FALSE(calls.empty());
    // Being last in the record, the close completion came after both the Receive and the
    // ReceiveComplete calls of the held indication.
    EXPECT_EQ(calls.back().handler, Handler::CloseComplete);
    EXPECT_EQ(calls.back().status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(binding.Count(Handler::CloseComplete), 1u);
}

TEST_F(Closing, NoHandlerOfAClosedBindingIsCalledAndItsHandleIsDead) {
    TestBinding binding;
    OpenNow(binding);
    // With a promiscuous filter the binding would take the frame below if it were open, so a count
    // of zero is due to the close.
    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    CloseNow(binding);
    // Covers calls to all the handlers, so the later comparison would notice any kind of call
    // after the close.
    const std::size_t calls = binding.Calls().size();
    auto reached = adapter_->IndicateAndWait(Frame(kBroadcast, kOther, 10), 0);
    ASSERT_TRUE(reached.ok());
    EXPECT_EQ(reached.value(), 0u);
    EXPECT_EQ(binding.Calls().size(), calls);
    nt::verifier::Capture capture;
    // Starts as success, so the failure expected below has to be written by the call.
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    NdisCloseAdapter(&status, binding.handle);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(capture.Saw("ndis.bad-binding-handle"));
}

TEST_F(Closing, WithASendStillAtTheAdapterIsAViolation) {
    TestBinding binding;
    OpenNow(binding);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE pool = nullptr;
    NdisAllocatePacketPool(&status, &pool, 1, 16);
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, pool);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    adapter_->PlanNext(Op::Send, {.finish = Finish::Pend});
    NdisSend(&status, binding.handle, packet);
    ASSERT_EQ(status, NDIS_STATUS_PENDING);
    {
        nt::verifier::Capture capture;
        // The close is reported but still takes effect, which is why the send completion below
        // finds no handler to call.
        NdisCloseAdapter(&status, binding.handle);
        EXPECT_TRUE(capture.Saw("ndis.close-with-operations-outstanding"));
    }
    // The send's late completion reaches no handler of the closed binding; the packet is the
    // protocol's again.
    ASSERT_TRUE(adapter_->CompleteSend().ok());
    nt::processors::Drain();
    EXPECT_EQ(binding.Count(Handler::SendComplete), 0u);
    // The packet may be freed here because the adapter has completed the send; until then it was
    // still in use.
    NdisFreePacket(packet);
    NdisFreePacketPool(pool);
}

}  // namespace
}  // namespace vesk::ndis::testing

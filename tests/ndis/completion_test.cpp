// Every operation that may pend finishes as the adapter chooses: at once with a status, pended
// until the adapter completes it, or completed on another processor before the call returns.
#include <gtest/gtest.h>
#include <ndis.h>

#include <functional>
#include <string>

#include "nt/core/processors.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using adapters::Op;
using adapters::Plan;

// Runs a table of five operations through three ways of finishing and compares the returned status
// with the handler calls that a TestBinding recorded. In each round a plan is queued at the
// adapter, the operation is started, and the handler's calls are counted at the return and again
// once the processors have drained. The fixture supplies the single packet that the send rounds
// share, so a round must have its completion behind it before the next one sends.
class Completions : public NdisTest {
protected:
    void SetUp() override {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisAllocatePacketPool(&status, &pool_, 1, 16);
        NdisAllocatePacket(&status, &packet_, pool_);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        // The packet goes back first, because freeing a pool with a packet still out is itself a
        // violation.
        NdisFreePacket(packet_);
        NdisFreePacketPool(pool_);
    }
    NDIS_HANDLE pool_ = nullptr;
    PNDIS_PACKET packet_ = nullptr;
};

TEST_F(Completions, EachOperationFinishesAtOncePendedOrBeforeTheCallReturns) {
    struct Operation {
        Op op;
        Handler handler;
        std::function<NDIS_STATUS(TestBinding&)> start;
        std::function<bool(NDIS_STATUS status)> complete;  // the adapter's completion of a pended one
    };
    OidRequest query(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, std::vector<std::uint8_t>(4));
    // Turns calls that write their status through a pointer into ones that return it. The starting
    // NDIS_STATUS_FAILURE matches no expected value, so a call that writes nothing fails the
    // comparison.
    const auto call = [](auto ndisCall) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        ndisCall(&status);
        return status;
    };
    const Operation operations[] = {
        {Op::Open, Handler::OpenComplete, [&](TestBinding& b) { return Open(b); },
         [&](NDIS_STATUS s) { return adapter_->CompleteOpen(s, 1).ok(); }},
        {Op::Close, Handler::CloseComplete,
         [&](TestBinding& b) { return call([&](PNDIS_STATUS s) { NdisCloseAdapter(s, b.handle); }); },
         [&](NDIS_STATUS s) { return adapter_->CompleteClose(s, 1).ok(); }},
        {Op::Send, Handler::SendComplete,
         [&](TestBinding& b) { return call([&](PNDIS_STATUS s) { NdisSend(s, b.handle, packet_); }); },
         [&](NDIS_STATUS s) { return adapter_->CompleteSend(s, 1).ok(); }},
        {Op::Request, Handler::RequestComplete, [&](TestBinding& b) { return Request(b, query.request); },
         [&](NDIS_STATUS s) { return adapter_->CompleteRequest(s, 1).ok(); }},
        {Op::Reset, Handler::ResetComplete,
         [&](TestBinding& b) { return call([&](PNDIS_STATUS s) { NdisReset(s, b.handle); }); },
         [&](NDIS_STATUS s) { return adapter_->CompleteReset(s, 1).ok(); }},
    };
    const Finish finishes[] = {Finish::Now, Finish::Pend, Finish::BeforeReturn};
    // Indexed by the numeric value of Finish, so the order must follow the enumerators.
    const char* finishNames[] = {"at once", "pended", "before return"};
    for (const Operation& operation : operations) {
        for (Finish finish : finishes) {
            SCOPED_TRACE(std::string(adapters::OpName(operation.op)) + ", " +
                         finishNames[static_cast<int>(finish)]);
            // The adapter's own status goes through unchanged; an open must succeed to be used.
            const NDIS_STATUS status = operation.op == Op::Open ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
            // A fresh binding for each round starts its handler counts at zero.
            TestBinding binding;
            if (operation.op != Op::Open) {
                OpenNow(binding);
            }
            adapter_->PlanNext(operation.op, {.finish = finish, .status = status, .cpu = 1});
            const NDIS_STATUS returned = operation.start(binding);
            // Counted before the adapter is told to complete anything, so a pended operation must
            // still show 0 here.
            const std::size_t atReturn = binding.Count(operation.handler);
            // A completion before the return still yields NDIS_STATUS_PENDING. A send planned that
            // way with NDIS_STATUS_RESOURCES returns pending, shows one handler call at the
            // return, and carries NDIS_STATUS_RESOURCES in that call alone.
            EXPECT_EQ(returned, finish == Finish::Now ? status : NDIS_STATUS_PENDING);
            EXPECT_EQ(atReturn, finish == Finish::BeforeReturn ? 1u : 0u);
            if (finish == Finish::Pend) {
                EXPECT_TRUE(operation.complete(status));
            }
            // Lets a completion queued on processor 1 run, and would also bring out a second,
            // duplicate call.
            nt::processors::Drain();
            const auto calls = binding.CallsOf(operation.handler);
            if (finish == Finish::Now) {
                EXPECT_TRUE(calls.empty()) << "the protocol calls its own handler for a status at once";
            } else {
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].status, status);
                EXPECT_EQ(calls[0].cpu, 1);
                EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL);
            }
            // A Close round has already made its one close, whatever status that carried.
            if (operation.op != Op::Close) {
                CloseNow(binding);
            }
        }
    }
}

}  // namespace
}  // namespace vesk::ndis::testing

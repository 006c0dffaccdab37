// A driver spin lock held across NdisSend, NdisTransferData, NdisRequest or NdisReset is a
// violation: each of them may call the protocol's completion handler before it returns.
#include <gtest/gtest.h>
#include <ndis.h>

#include <functional>

#include "nt/core/verifier.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

// Makes four calls with a driver spin lock held and expects exactly one violation from each,
// naming the call. Three are made from the test's thread; the transfer is made inside a receive
// handler, because it needs the context that an indication passes in. Each row has its own
// capture, so reports from one row cannot count towards another, and a last capture covers a send
// and a reset made without the lock.
class LockChecks : public NdisTest {};

TEST_F(LockChecks, EachCallThatMayCompleteAtOnceFiresWithADriverLockHeld) {
    TestBinding binding;
    OpenNow(binding);
    // Without this filter the frame sent to kStation below would not reach the binding, and the
    // transfer row would never make its call.
    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE pool = nullptr;
    NdisAllocatePacketPool(&status, &pool, 2, 16);
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, pool);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    OidRequest query(NdisRequestQueryInformation, OID_GEN_LINK_SPEED, std::vector<std::uint8_t>(4));
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Each call is made with `lock` held: from the test's thread, or inside a receive indication.
    struct Row {
        const char* name;
        bool insideIndication;
        std::function<void(NDIS_HANDLE macReceiveContext)> call;
    } rows[] = {
        {"NdisSend", false, [&](NDIS_HANDLE) { NdisSend(&status, binding.handle, packet); }},
        {"NdisRequest", false, [&](NDIS_HANDLE) { NdisRequest(&status, binding.handle, &query.request); }},
        {"NdisReset", false, [&](NDIS_HANDLE) { NdisReset(&status, binding.handle); }},
        {"NdisTransferData", true,
         [&](NDIS_HANDLE context) {
             UINT bytes = 0;
             NdisTransferData(&status, binding.handle, context, 0, 4, packet, &bytes);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto locked = [&](NDIS_HANDLE context) {
            KIRQL irql;
            // Raises to DISPATCH_LEVEL and keeps the previous IRQL for the release, so the same
            // steps work on the test's thread and inside a handler.
            KeAcquireSpinLock(&lock, &irql);
            row.call(context);
            KeReleaseSpinLock(&lock, irql);
        };
        nt::verifier::Capture capture;
        if (row.insideIndication) {
            binding.onReceive = [&](TestBinding&, NDIS_HANDLE context) {
                locked(context);
                return NDIS_STATUS_SUCCESS;
            };
            // Waiting for delivery ensures that the handler has run before the violations are
            // read.
            ASSERT_TRUE(adapter_->IndicateAndWait(Frame(kStation, kOther, 20), 0).ok());
            // The handler refers to `locked` and `row`, which end with this iteration, so it must
            // not stay installed.
            binding.onReceive = nullptr;
        } else {
            locked(nullptr);
        }
        const auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].rule, "lock.held-across-call");
        // The row's name is both the trace label and the text looked for in the report, so it must
        // be spelled as the call is.
        EXPECT_NE(violations[0].detail.find(row.name), std::string::npos) << violations[0].detail;
    }
    // Without the lock, the same calls are clean.
    nt::verifier::Capture capture;
    NdisSend(&status, binding.handle, packet);
    NdisReset(&status, binding.handle);
    EXPECT_EQ(capture.Count(), 0u);
    NdisFreePacket(packet);
    NdisFreePacketPool(pool);
    CloseNow(binding);
}

}  // namespace
}  // namespace vesk::ndis::testing

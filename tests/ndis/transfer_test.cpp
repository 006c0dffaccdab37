// NdisTransferData: what it copies, where it may be called, and how the adapter finishes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>

#include <numeric>
#include <optional>

#include "nt/core/processors.hpp"
#include "nt/core/verifier.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using adapters::Op;
using adapters::Plan;

// Buffers of the given sizes, described by MDLs chained in order.
class Buffers {
public:
    // Both vectors get their full size up front and do not grow later, so the addresses stored in
    // StartVa and Next stay valid. Sizes {10, 30} give two MDLs, the first linked to the second
    // and the second ending the chain. The 0xAB fill marks bytes that no transfer has written.
    explicit Buffers(std::vector<std::size_t> sizes) : bytes_(sizes.size()), mdls_(sizes.size()) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            bytes_[i].assign(sizes[i], 0xAB);
            mdls_[i].StartVa = bytes_[i].data();
            mdls_[i].ByteOffset = 0;
            mdls_[i].ByteCount = static_cast<ULONG>(sizes[i]);
            mdls_[i].Next = i + 1 < sizes.size() ? &mdls_[i + 1] : nullptr;
        }
    }
    // The chain points into this object, which therefore has to outlive every use of a packet it
    // is chained to.
    PMDL Chain() { return mdls_.empty() ? nullptr : &mdls_[0]; }
    // Joins the buffers in chain order, so index k is the k-th byte a transfer would fill.
    std::vector<std::uint8_t> Joined() const {
        std::vector<std::uint8_t> all;
        for (const auto& b : bytes_) {
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

private:
    std::vector<std::vector<std::uint8_t>> bytes_;
    std::vector<MDL> mdls_;
};

// Holds what the receive handler saw when NdisTransferData returned; a pended transfer reports its
// final status and byte count through TransferComplete instead.
struct TransferResult {
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    UINT bytes = 0;
    std::size_t completionsAtReturn = 0;  // TransferComplete calls made during the call
};

class Transfers : public NdisTest {
protected:
    void SetUp() override {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisAllocatePacketPool(&status, &pool_, 4, 16);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        OpenNow(binding_);
        ASSERT_EQ(SetFilter(binding_, NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        nt::processors::Drain();
        if (packet_ != nullptr) {
            UnchainAndFree(packet_);
        }
        CloseNow(binding_);
        NdisFreePacketPool(pool_);
    }

    // Indicates a frame with `dataLength` bytes of data; the receive handler transfers
    // `count` bytes from `offset` into `buffers` through a packet.
    TransferResult IndicateAndTransfer(std::size_t dataLength, UINT offset, UINT count, Buffers& buffers) {
        TransferResult result;
        // The hook captures this call's locals by reference, which is why it is cleared before the
        // function returns: a later indication would otherwise run it on dead objects.
        binding_.onReceive = [&](TestBinding& self, NDIS_HANDLE context) {
            NDIS_STATUS status = NDIS_STATUS_FAILURE;
            NdisAllocatePacket(&status, &packet_, pool_);
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
            NdisChainBufferAtFront(packet_, buffers.Chain());
            // The binding's list also holds completions from earlier rows, so only the difference
            // across the call tells what this transfer did.
            const std::size_t before = self.Count(Handler::TransferComplete);
            NdisTransferData(&result.status, self.handle, context, offset, count, packet_, &result.bytes);
            result.completionsAtReturn = self.Count(Handler::TransferComplete) - before;
            // Accepts the frame whatever became of the transfer, whose own status travels in
            // result.
            return NDIS_STATUS_SUCCESS;
        };
        // Kept as a member because Data() cuts the expected bytes out of it after the indication
        // is over.
        frame_ = Frame(kStation, kOther, dataLength);
        EXPECT_TRUE(adapter_->IndicateAndWait(frame_, 0).ok());
        binding_.onReceive = nullptr;
        return result;
    }

    std::vector<std::uint8_t> Data(std::size_t offset, std::size_t count) const {
        auto first = frame_.begin() + static_cast<std::ptrdiff_t>(kEthernetHeaderSize + offset);
        return {first, first + static_cast<std::ptrdiff_t>(count)};
    }

    TestBinding binding_;
    NDIS_HANDLE pool_ = nullptr;
    PNDIS_PACKET packet_ = nullptr;
    std::vector<std::uint8_t> frame_;
};

TEST_F(Transfers, IntoAPacketWithABrokenBufferChainAreReportedAndCopyNothing) {
    // The driver's macros left Tail on the first of two buffers.
    Buffers buffers({10, 30});
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    UINT bytes = 7;
    binding_.onReceive = [&](TestBinding& self, NDIS_HANDLE context) {
        NdisAllocatePacket(&status, &packet_, pool_);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        NdisChainBufferAtFront(packet_, buffers.Chain());
        packet_->Private.Tail = packet_->Private.Head;
        NdisTransferData(&status, self.handle, context, 0, 20, packet_, &bytes);
        return NDIS_STATUS_SUCCESS;
    };
    {
        nt::verifier::Capture capture;
        frame_ = Frame(kStation, kOther, 100);
        EXPECT_TRUE(adapter_->IndicateAndWait(frame_, 0).ok());
        const auto violations = capture.Violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].rule, "ndis.buffer-chain-broken");
    }
    binding_.onReceive = nullptr;
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(bytes, 0u);
    const auto joined = buffers.Joined();
    EXPECT_TRUE(std::all_of(joined.begin(), joined.end(), [](std::uint8_t b) { return b == 0xAB; }));
    EXPECT_TRUE(adapter_->Transfers().empty());
    UnchainAndFree(packet_);  // before the buffers go
    packet_ = nullptr;
}

TEST_F(Transfers, CopyTheFrameDataFromTheOffsetIntoThePacketsBuffers) {
    // Offsets count from the first byte behind the header; a copy stops at the end of the data
    // or of the buffers, whichever comes first.
    struct Row {
        const char* name;
        std::size_t dataLength;
        UINT offset, count;
        std::vector<std::size_t> buffers;
        UINT copied;
    } rows[] = {
        {"across two buffers", 100, 4, 20, {10, 30}, 20},
        {"cut by the end of the data", 100, 90, 20, {64}, 10},
        {"cut by the end of the buffers", 100, 0, 50, {10, 10}, 20},
        {"from beyond the data", 100, 200, 10, {64}, 0},
        {"nothing asked", 100, 0, 0, {64}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Buffers buffers(row.buffers);
        const TransferResult result = IndicateAndTransfer(row.dataLength, row.offset, row.count, buffers);
        EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(result.bytes, row.copied);
        const auto joined = buffers.Joined();
        const std::vector<std::uint8_t> head(joined.begin(), joined.begin() + row.copied);
        EXPECT_EQ(head, Data(row.offset, row.copied));
        EXPECT_TRUE(
            std::all_of(joined.begin() + row.copied, joined.end(), [](std::uint8_t b) { return b == 0xAB; }));
        UnchainAndFree(packet_);
        packet_ = nullptr;
    }
    ASSERT_EQ(adapter_->Transfers().size(), std::size(rows));
    EXPECT_EQ(adapter_->Transfers()[0].byteOffset, 4u);
    EXPECT_EQ(adapter_->Transfers()[0].bytesToTransfer, 20u);
}

TEST_F(Transfers, TheAdapterDecidesHowATransferFinishes) {
    // The frame has 100 data bytes; each transfer asks for 20 from offset 0 into 64 bytes.
    struct Row {
        const char* name;
        Plan plan;
        NDIS_STATUS callStatus;
        UINT callBytes;
        std::size_t completionsAtReturn;
    } rows[] = {
        {"at once", {}, NDIS_STATUS_SUCCESS, 20, 0},
        {"at once, failing", {.status = NDIS_STATUS_FAILURE}, NDIS_STATUS_FAILURE, 0, 0},
        {"at once, reporting other bytes", {.bytesReported = 7}, NDIS_STATUS_SUCCESS, 7, 0},
        {"before return", {.finish = Finish::BeforeReturn, .cpu = 1}, NDIS_STATUS_PENDING, 0, 1},
        {"pended", {.finish = Finish::Pend}, NDIS_STATUS_PENDING, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        adapter_->PlanNext(Op::Transfer, row.plan);
        Buffers buffers({64});
        const TransferResult result = IndicateAndTransfer(100, 0, 20, buffers);
        EXPECT_EQ(result.status, row.callStatus);
        EXPECT_EQ(result.bytes, row.callBytes);
        EXPECT_EQ(result.completionsAtReturn, row.completionsAtReturn);
        // The data are in place however the transfer finishes.
        const auto joined = buffers.Joined();
        EXPECT_EQ(std::vector<std::uint8_t>(joined.begin(), joined.begin() + 20), Data(0, 20));
        if (row.plan.finish == Finish::Pend) {
            EXPECT_EQ(adapter_->Pending(Op::Transfer), 1u);
            ASSERT_TRUE(adapter_->CompleteTransfer(NDIS_STATUS_SUCCESS, std::nullopt, 1).ok());
            nt::processors::Drain();
        }
        if (row.callStatus == NDIS_STATUS_PENDING) {
            const auto done = binding_.CallsOf(Handler::TransferComplete);
            ASSERT_FALSE(done.empty());
            EXPECT_EQ(done.back().status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(done.back().bytes, 20u);
            EXPECT_EQ(done.back().object, packet_);
            EXPECT_EQ(done.back().irql, DISPATCH_LEVEL);
        }
        UnchainAndFree(packet_);
        packet_ = nullptr;
    }
    EXPECT_EQ(binding_.Count(Handler::TransferComplete), 2u);
}

TEST_F(Transfers, OutsideItsOwnIndicationIsAViolation) {
    TestBinding other;
    OpenNow(other);
    PNDIS_PACKET packet = nullptr;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisAllocatePacket(&status, &packet, pool_);
    Buffers buffers({64});
    NdisChainBufferAtFront(packet, buffers.Chain());
    NDIS_HANDLE saved = nullptr;
    struct Row {
        const char* name;
        std::function<NDIS_STATUS(NDIS_HANDLE context)> transfer;  // run inside the indication
    } rows[] = {
        {"with another MacReceiveContext",
         [&](NDIS_HANDLE context) {
             UINT bytes = 0;
             NdisTransferData(&status, binding_.handle, static_cast<char*>(context) + 1, 0, 10, packet,
                              &bytes);
             return status;
         }},
        {"with another binding's handle",
         [&](NDIS_HANDLE context) {
             UINT bytes = 0;
             NdisTransferData(&status, other.handle, context, 0, 10, packet, &bytes);
             return status;
         }},
        {"after the indication, with its saved context",
         [&](NDIS_HANDLE context) {
             saved = context;
             return NDIS_STATUS_FAILURE;  // the transfer is made below, from the test's thread
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nt::verifier::Capture capture;
        NDIS_STATUS got = NDIS_STATUS_SUCCESS;
        binding_.onReceive = [&](TestBinding&, NDIS_HANDLE context) {
            got = row.transfer(context);
            return NDIS_STATUS_SUCCESS;
        };
        ASSERT_TRUE(adapter_->IndicateAndWait(Frame(kStation, kOther, 50), 0).ok());
        binding_.onReceive = nullptr;
        if (saved != nullptr) {
            UINT bytes = 0;
            NdisTransferData(&got, binding_.handle, saved, 0, 10, packet, &bytes);
        }
        EXPECT_EQ(got, NDIS_STATUS_FAILURE);
        EXPECT_TRUE(capture.Saw("ndis.transfer-outside-indication"));
    }
    EXPECT_TRUE(adapter_->Transfers().empty());
    UnchainAndFree(packet);
    CloseNow(other);
}

}  // namespace
}  // namespace vesk::ndis::testing

// Receive indications: admission by each binding's own packet filter, and what ReceiveHandler is
// given for ordinary and raw indications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "nt/core/processors.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The tests here open their own bindings on the fixture's adapter_ and close each one at the end,
// so a filter set in one test is not carried into the next.
class Receiving : public NdisTest {};

// The same frame is indicated twice and nothing but the filter changes in between, so the step
// from 0 to 1 can come from SetFilter alone.
TEST_F(Receiving, ABindingReceivesNothingUntilItSetsAPacketFilter) {
    TestBinding binding;
    OpenNow(binding);
    const auto frame = Frame(kBroadcast, kOther, 20);
    // The result's value is the number of bindings reached. A frame that nobody wants is still a
    // successful indication with the value 0, which is why ok() and value() are checked apart.
    auto reached = adapter_->IndicateAndWait(frame, 0);
    ASSERT_TRUE(reached.ok()) << reached.message();
    EXPECT_EQ(reached.value(), 0u);
    EXPECT_EQ(binding.Count(Handler::Receive), 0u);

    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    reached = adapter_->IndicateAndWait(frame, 0);
    ASSERT_TRUE(reached.ok());
    EXPECT_EQ(reached.value(), 1u);
    EXPECT_EQ(binding.Count(Handler::Receive), 1u);
    CloseNow(binding);
}

// One binding serves all rows, so each SetFilter must replace the previous filter and not add to
// it. If bits piled up, the directed bit from the first rows would wrongly admit the row
// "broadcast, to the station".
TEST_F(Receiving, TheBindingsFilterDecidesWhichFramesItGets) {
    // The adapter's station address is kStation and its multicast list holds kGroupListed.
    constexpr ULONG kDirected = NDIS_PACKET_TYPE_DIRECTED;
    constexpr ULONG kBroadcastOnly = NDIS_PACKET_TYPE_BROADCAST;
    constexpr ULONG kMulticast = NDIS_PACKET_TYPE_MULTICAST;
    constexpr ULONG kAllMulticast = NDIS_PACKET_TYPE_ALL_MULTICAST;
    constexpr ULONG kPromiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;
    // Broadcast is a class of its own here: neither multicast filter admits kBroadcast. A combined
    // filter admits a frame when one of its bits matches, as in the row with directed and
    // broadcast.
    struct Row {
        const char* name;
        ULONG filter;
        MacAddress destination;
        bool admitted;
    } rows[] = {
        {"directed, to the station", kDirected, kStation, true},
        {"directed, to another station", kDirected, kOther, false},
        {"directed, broadcast", kDirected, kBroadcast, false},
        {"broadcast, broadcast", kBroadcastOnly, kBroadcast, true},
        {"broadcast, to the station", kBroadcastOnly, kStation, false},
        {"multicast, a listed group", kMulticast, kGroupListed, true},
        {"multicast, an unlisted group", kMulticast, kGroupUnlisted, false},
        {"multicast, broadcast", kMulticast, kBroadcast, false},
        {"all multicast, an unlisted group", kAllMulticast, kGroupUnlisted, true},
        {"all multicast, broadcast", kAllMulticast, kBroadcast, false},
        {"promiscuous, another station", kPromiscuous, kOther, true},
        {"directed and broadcast, to the station", kDirected | kBroadcastOnly, kStation, true},
        {"no filter, the station", 0, kStation, false},
    };
    TestBinding binding;
    OpenNow(binding);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(SetFilter(binding, row.filter), NDIS_STATUS_SUCCESS);
        // The source address is kOther in every row, so the outcome can vary just with the filter
        // and the destination.
        auto reached = adapter_->IndicateAndWait(Frame(row.destination, kOther, 30), 1);
        ASSERT_TRUE(reached.ok());
        EXPECT_EQ(reached.value(), row.admitted ? 1u : 0u);
    }
    CloseNow(binding);
}

// One directed and two broadcast frames give the unequal counts 1 and 2. A filter shared by the
// adapter would give both bindings the same count, and swapped filters would give 2 and 1.
TEST_F(Receiving, TwoBindingsOfOneAdapterFilterIndependently) {
    TestBinding directed;
    TestBinding broadcast;
    OpenNow(directed);
    OpenNow(broadcast);
    ASSERT_EQ(SetFilter(directed, NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(broadcast, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    // Each call waits for delivery before the next one starts, so the counts read below are final
    // even though the last frame is indicated on another processor.
    ASSERT_TRUE(adapter_->IndicateAndWait(Frame(kStation, kOther, 10), 0).ok());
    ASSERT_TRUE(adapter_->IndicateAndWait(Frame(kBroadcast, kOther, 10), 0).ok());
    ASSERT_TRUE(adapter_->IndicateAndWait(Frame(kBroadcast, kOther, 10), 1).ok());
    EXPECT_EQ(directed.Count(Handler::Receive), 1u);
    EXPECT_EQ(broadcast.Count(Handler::Receive), 2u);
    CloseNow(directed);
    CloseNow(broadcast);
}

// For 100 data bytes the frame is 114 bytes long: 14 go to the header, the next 32 to the
// lookahead, and the packet size is 100. The size therefore leaves out the header but includes
// data beyond the lookahead.
TEST_F(Receiving, AnIndicationCarriesTheHeaderALookaheadAndTheDataLength) {
    // The adapter's lookahead size is 32: the lookahead is min(32, data length).
    struct Row {
        const char* name;
        std::size_t dataLength;
        std::size_t lookahead;
        unsigned cpu;
    } rows[] = {
        {"longer than the lookahead", 100, 32, 0},
        {"as long as the lookahead", 32, 32, 1},
        {"shorter than the lookahead", 10, 10, 0},
        {"a header alone", 0, 0, 1},
    };
    TestBinding binding;
    OpenNow(binding);
    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto frame = Frame(kStation, kOther, row.dataLength);
        // The binding keeps its receives across rows, so each row checks for growth by exactly one
        // and then looks at the newest entry.
        const std::size_t before = binding.Receives().size();
        ASSERT_TRUE(adapter_->IndicateAndWait(frame, row.cpu).ok());
        // Held in a local because got refers to an element inside it.
        const auto receives = binding.Receives();
        ASSERT_EQ(receives.size(), before + 1);
        const Received& got = receives.back();
        EXPECT_THAT(got.header, ElementsAreArray(frame.data(), kEthernetHeaderSize));
        EXPECT_THAT(got.lookahead, ElementsAreArray(frame.data() + kEthernetHeaderSize, row.lookahead));
        EXPECT_EQ(got.packetSize, row.dataLength);
        EXPECT_EQ(got.cpu, static_cast<int>(row.cpu));
        EXPECT_EQ(got.irql, DISPATCH_LEVEL);
        // The last two calls must be Receive and then ReceiveComplete. The list is read straight
        // after IndicateAndWait, so that wait has to cover ReceiveComplete too.
        const auto calls = binding.Calls();
        EXPECT_EQ(calls.back().handler, Handler::ReceiveComplete);
        EXPECT_EQ(calls[calls.size() - 2].handler, Handler::Receive);
    }
    CloseNow(binding);
}

// A raw indication states its header, lookahead and packet size separately, so they need not agree
// with each other or with a valid frame, and the handler must see them unchanged.
TEST_F(Receiving, RawIndicationsPassTheirSizesAsGiven) {
    TestBinding binding;
    OpenNow(binding);
    ASSERT_EQ(SetFilter(binding, NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    adapters::RawIndication raw;
    raw.header.assign(15, 0xFF);  // broadcast, and one byte more than an 802.3 header
    raw.lookahead = {1, 2, 3, 4, 5};
    // Far more than the 5 lookahead bytes supplied, and with the top bit set, so a size recomputed
    // from the buffers or treated as signed on the way would show.
    raw.packetSize = 0x80000000u;
    // IndicateRaw hands back an id without the delivery count; WaitDelivered turns that id into
    // the number of bindings reached.
    auto id = adapter_->IndicateRaw(raw, 0);
    ASSERT_TRUE(id.ok()) << id.message();
    EXPECT_EQ(adapter_->WaitDelivered(id.value()), 1u);
    const auto receives = binding.Receives();
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].header.size(), 15u);
    EXPECT_THAT(receives[0].lookahead, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_EQ(receives[0].packetSize, 0x80000000u);

    // A header too short to hold a destination reaches every binding whose filter is not 0.
    TestBinding unfiltered;
    OpenNow(unfiltered);
    // Only the header changes; the lookahead and packet size from above are sent again. With two
    // bytes there is no full destination to match, so the count of 1 is the binding with the
    // broadcast filter.
    raw.header = {0xFF, 0xFF};
    id = adapter_->IndicateRaw(raw, 1);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(adapter_->WaitDelivered(id.value()), 1u);
    EXPECT_EQ(unfiltered.Count(Handler::Receive), 0u);
    CloseNow(binding);
    CloseNow(unfiltered);
}

TEST_F(Receiving, FramesTheMediumCannotCarryAreRefused) {
    // An 802.3 frame is a 14-byte header and at most maximumFrameSize (1500) bytes of data.
    EXPECT_FALSE(adapter_->Indicate(std::vector<std::uint8_t>(13, 0xFF)).ok());
    // One byte over the limit is refused by the call itself, so there is no delivery to wait for.
    // The 1500-byte frame below is accepted although no binding is open to take it.
    EXPECT_FALSE(adapter_->Indicate(Frame(kBroadcast, kOther, 1501)).ok());
    EXPECT_TRUE(adapter_->IndicateAndWait(Frame(kBroadcast, kOther, 1500)).ok());
}

// Waits, with a deadline, for the one `delivered` call of an indication record.
class DeliveredOnce {
public:
    // Call this before the indication starts. The callback captures nothing and finds its object
    // through context, which holds a bare address, so this object must stay alive and in place
    // until delivery is over.
    void Arm(Indication& indication) {
        indication.delivered = [](Indication& self) {
            auto& me = *static_cast<DeliveredOnce*>(self.context);
            std::lock_guard lock(me.mutex_);
            ++me.calls_;
            me.reached_ = self.bindingsReached;
            // Notifying with the mutex held keeps Wait from returning, and its caller from
            // destroying this object, while notify_all is still running.
            me.changed_.notify_all();
        };
        indication.context = this;
    }
    // The bindings reached, once `delivered` was called; fails the test after 30 s.
    unsigned Wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers a delivery that happened before Wait was called, and wakeups
        // without a delivery. After a timeout the test is marked failed and reached_ is returned
        // as it stands, 0 if nothing arrived.
        const bool called = changed_.wait_for(lock, std::chrono::seconds(30), [this] { return calls_ > 0; });
        EXPECT_TRUE(called) << "the burst was still not delivered after 30 s";
        return reached_;
    }
    // Counts the calls so far, which lets a test notice a callback that ran more than once.
    unsigned Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned calls_ = 0;
    unsigned reached_ = 0;
};

TEST_F(Receiving, ABurstIndicatesEveryFrameInOrderInOneWorkItem) {
    TestBinding directed;
    TestBinding broadcast;
    OpenNow(directed);
    OpenNow(broadcast);
    ASSERT_EQ(SetFilter(directed, NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(broadcast, NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    // Data lengths 10, 11, 12, 13: the lookahead (32 bytes) holds each whole.
    const std::vector<std::vector<std::uint8_t>> bytes = {
        Frame(kStation, kOther, 10), Frame(kBroadcast, kOther, 11), Frame(kOther, kOther, 12),
        Frame(kStation, kOther, 13)};
    // Each frame is checked and converted one by one through Port().Frame before the burst, so a
    // bad frame fails there and not in IndicateBurst.
    std::vector<RawFrame> frames;
    for (const auto& frame : bytes) {
        auto raw = adapter_->Port().Frame(frame);
        ASSERT_TRUE(raw.ok()) << raw.message();
        frames.push_back(raw.value());
    }
    // The record and its waiter are both locals, so the test must wait for delivery before it
    // returns.
    Indication indication;
    DeliveredOnce done;
    done.Arm(indication);
    // The difference from this snapshot is checked, so frames counted earlier do not matter.
    const AdapterCounters before = adapter_->Port().Counters();
    auto started = adapter_->Port().IndicateBurst(indication, 1, frames);
    ASSERT_TRUE(started.ok()) << started.message();
    // Frame 0 reaches both, 1 only `broadcast`, 2 nobody, 3 both.
    EXPECT_EQ(done.Wait(), 5u);
    EXPECT_EQ(done.Calls(), 1u);
    // Frame 2 counts as indicated although no binding took it.
    EXPECT_EQ(adapter_->Port().Counters().framesIndicated - before.framesIndicated, 4u);
    // Every frame has its own data length, so the list of packet sizes shows both which frames
    // arrived and in what order.
    const auto sizes = [](const TestBinding& binding) {
        std::vector<UINT> out;
        for (const Received& got : binding.Receives()) {
            EXPECT_EQ(got.cpu, 1);
            EXPECT_EQ(got.irql, DISPATCH_LEVEL);
            out.push_back(got.packetSize);
        }
        return out;
    };
    EXPECT_THAT(sizes(directed), ElementsAre(10u, 13u));
    EXPECT_THAT(sizes(broadcast), ElementsAre(10u, 11u, 13u));
    EXPECT_THAT(broadcast.Receives()[1].lookahead, ElementsAreArray(bytes[1].data() + kEthernetHeaderSize, 11));
    CloseNow(directed);
    CloseNow(broadcast);
}

// A burst without frames is refused, and the record is not left in flight, so no delivered call is
// pending for it.
TEST_F(Receiving, EmptyBurstsAndFramesTheMediumCannotCarryAreRefused) {
    Indication indication;
    EXPECT_FALSE(adapter_->Port().IndicateBurst(indication, 0, {}).ok());
    EXPECT_FALSE(adapter_->Port().Frame(std::vector<std::uint8_t>(13, 0xFF)).ok());
    EXPECT_FALSE(adapter_->Port().Frame(Frame(kBroadcast, kOther, 1501)).ok());
    EXPECT_FALSE(indication.InFlight());
}

}  // namespace
}  // namespace vesk::ndis::testing

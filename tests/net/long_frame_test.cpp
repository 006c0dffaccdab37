// The adapters on real devices bring each frame whole: a VLAN-tagged frame as long as the MTU
// allows behind its tag (1518 bytes on an MTU of 1500) reaches a read whole over a TAP device and
// over a live interface, and each adapter says that is the largest frame it brings. The live
// adapter also indicates what this host sends out of the interface, unless told to leave it out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "adapters/live/live_adapter.hpp"
#include "adapters/tap/tap_adapter.hpp"
#include "net_support.hpp"
#include "testbench/bench.hpp"

namespace vesk::net_test {
namespace {

constexpr std::array<std::uint8_t, 6> kPeer{0x02, 0x00, 0x5E, 0x77, 0x00, 0x21};
constexpr std::array<std::uint8_t, 6> kOther{0x02, 0x00, 0x5E, 0x77, 0x00, 0x22};

// The longest frame an MTU of 1500 lets through with an 802.1Q tag: 14 + 4 + 1500 bytes.
Bytes LongestTaggedFrame() {
    Bytes payload(4 + 1500);
    payload[0] = 0x20;  // priority 1, VLAN 100
    payload[1] = 0x64;
    payload[2] = 0x88;  // the inner EtherType
    payload[3] = 0xB5;
    for (std::size_t k = 4; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 13);
    return EthernetFrame(kOther, kPeer, 0x8100, payload);
}

// A bench whose driver binds `ndisName` once the adapter is made and the driver loaded.
struct Capture {
    explicit Capture(const std::u16string& ndisName) : bench(Options(ndisName)) {}
    static testbench::BenchOptions Options(const std::u16string& ndisName) {
        testbench::BenchOptions options;
        options.adapter.reset();
        options.nicBinding = ndisName;
        options.loadDriver = false;
        return options;
    }
    // Loads the driver and opens a handle that takes every frame; false when that fails.
    bool Open() {
        if (bench.Load() != STATUS_SUCCESS) return false;
        client = bench.Open();
        return client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS) == STATUS_SUCCESS &&
               client.AcceptAll(true) == STATUS_SUCCESS;
    }
    testbench::Bench bench;
    testbench::VeskClient client;
};

// Parks `count` reads, runs `send`, and returns the frames the reads took, in order (a read not
// filled within 20 s gives an empty frame).
std::vector<Bytes> ReadWhile(Capture& capture, std::size_t count, const std::function<bool()>& send) {
    std::vector<Bytes> buffers(count, Bytes(4000, 0));
    std::vector<client::Overlapped> reads(count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(client::ReadFile(capture.client.Handle(), buffers[i].data(), static_cast<ULONG>(buffers[i].size()),
                                   reads[i]),
                  STATUS_PENDING);
    }
    EXPECT_TRUE(send());
    for (std::size_t i = 0; i < count; ++i) {
        const client::IoStatus io = reads[i].Wait(std::chrono::milliseconds(20'000));
        buffers[i].resize(NT_SUCCESS(io.status) ? io.information : 0);
    }
    return buffers;
}

bool SendOn(const Namespace& ns, const std::string& interfaceName, const Bytes& frame) {
    InNamespace in(ns);
    if (!in.Ok()) return false;
    PacketSocket socket(interfaceName);
    return socket.Ok() && socket.Send(frame);
}

TEST(LongFrames, ATaggedFrameAsLongAsTheMtuAllowsComesWholeOverTap) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    Namespace ns("long-tap");
    ASSERT_TRUE(ns.Ok());
    Capture capture(u"vklong0");
    std::unique_ptr<adapters::TapAdapter> tap;
    {
        InNamespace in(ns);
        ASSERT_TRUE(in.Ok());
        adapters::TapAdapterOptions options;
        options.interfaceName = "vklong0";
        auto created = adapters::TapAdapter::Create(options);
        ASSERT_TRUE(created) << created.message();
        tap = std::move(created).value();
    }
    ASSERT_TRUE(Shell("ip -n " + ns.Name() + " link set vklong0 mtu 1500 up"));
    EXPECT_EQ(tap->LargestFrame(), 1518u);
    ASSERT_TRUE(capture.Open());
    const Bytes sent = LongestTaggedFrame();
    // What the Linux side sends out of the TAP interface is what the adapter receives.
    const Bytes got = ReadWhile(capture, 1, [&] { return SendOn(ns, "vklong0", sent); })[0];
    EXPECT_EQ(got.size(), 1518u);
    EXPECT_TRUE(got == sent) << "the frame's bytes as sent";
    capture.client.Close();
    tap.reset();
}

TEST(LongFrames, ALiveInterfaceBringsATaggedFrameWholeAndWhatTheHostSendsUnlessLeftOut) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Row {
        const char* name;
        bool indicateOutgoing;
    };
    const Row rows[] = {{"outgoing frames indicated (the default)", true}, {"outgoing frames left out", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Namespace a("long-live");
        Namespace b("long-peer");
        ASSERT_TRUE(a.Ok() && b.Ok() && MakeVethPair(a, "vl0", b, "vl1"));
        Capture capture(u"vl0");
        std::unique_ptr<adapters::LiveAdapter> live;
        {
            InNamespace in(a);
            ASSERT_TRUE(in.Ok());
            adapters::LiveAdapterOptions options;
            options.interfaceName = "vl0";
            options.indicateOutgoing = row.indicateOutgoing;
            auto created = adapters::LiveAdapter::Create(options);
            ASSERT_TRUE(created) << created.message();
            live = std::move(created).value();
        }
        EXPECT_EQ(live->LargestFrame(), 1518u);
        ASSERT_TRUE(capture.Open());

        // The receiving end takes the tag out of the frame; the adapter puts it back.
        const Bytes tagged = LongestTaggedFrame();
        const Bytes whole = ReadWhile(capture, 1, [&] { return SendOn(b, "vl1", tagged); })[0];
        EXPECT_EQ(whole.size(), 1518u);
        EXPECT_TRUE(whole == tagged) << "the frame's bytes as sent, its tag in place";

        // A frame another program on this host sends out of the interface, then one from the peer.
        const Bytes outgoing = EthernetFrame(kPeer, kOther, 0x88B5, Bytes(46, 0x0F));
        const Bytes incoming = EthernetFrame(kOther, kPeer, 0x88B5, Bytes(46, 0xF0));
        // Left out, the outgoing frame must not take the one read parked.
        const std::vector<Bytes> got = ReadWhile(capture, row.indicateOutgoing ? 2 : 1, [&] {
            return SendOn(a, "vl0", outgoing) && SendOn(b, "vl1", incoming);
        });
        if (row.indicateOutgoing) {
            EXPECT_EQ(Hex(got[0]), Hex(outgoing));
            EXPECT_EQ(Hex(got[1]), Hex(incoming));
        } else {
            EXPECT_EQ(Hex(got[0]), Hex(incoming));
        }
        capture.client.Close();
        live.reset();
    }
}

}  // namespace
}  // namespace vesk::net_test

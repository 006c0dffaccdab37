// The Linux stack as a real peer through a TAP device: a client of the driver asks Linux for its
// address by ARP and pings it, and reads the answers Linux sends.
#include "adapters/tap/tap_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "net_support.hpp"
#include "nt/host/host_resources.hpp"
#include "testbench/bench.hpp"

namespace vesk::net_test {
namespace {

// The first byte, 0x02, marks a locally administered unicast address. The TAP adapter and the
// client's station address both use this value, and Linux's replies are checked against it.
constexpr ndis::MacAddress kStation{0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
// Must agree with the address that the test assigns to vktap0 through `ip`.
constexpr std::array<std::uint8_t, 4> kLinuxIp{198, 18, 0, 1};
constexpr std::array<std::uint8_t, 4> kOurIp{198, 18, 0, 2};

Bytes ArpRequest() {
    // Ethernet hardware, IPv4 protocol, address lengths 6 and 4, operation 1 for a request.
    Bytes arp{0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    arp.insert(arp.end(), kStation.begin(), kStation.end());
    arp.insert(arp.end(), kOurIp.begin(), kOurIp.end());
    // The target hardware address is what the request asks for, so it is left zero. The fields add
    // up to 28 bytes; padding to 46 makes a 60-byte frame.
    arp.insert(arp.end(), 6, 0x00);
    arp.insert(arp.end(), kLinuxIp.begin(), kLinuxIp.end());
    arp.resize(46, 0);  // padded to the shortest Ethernet frame
    return EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kStation, 0x0806, arp);
}

Bytes EchoRequest(const ndis::MacAddress& linuxSide, std::uint16_t id, std::uint16_t sequence, const Bytes& data) {
    // Type 8, code 0 is an echo request. The two checksum bytes start at zero, as the sum below
    // needs.
    Bytes icmp{8, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
    icmp.insert(icmp.end(), data.begin(), data.end());
    // ICMP over IPv4 has no pseudo-header: the sum covers just the ICMP header and data, and so
    // comes after the data is added.
    const std::uint16_t icmpSum = InternetChecksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(icmpSum >> 8);
    icmp[3] = static_cast<std::uint8_t>(icmpSum);
    Bytes ip(20, 0);
    // With 16 data bytes the ICMP part is 24 bytes and the total 44.
    const std::size_t total = 20 + icmp.size();
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[5] = 1;
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = 1;  // ICMP
    std::copy(kOurIp.begin(), kOurIp.end(), ip.begin() + 12);
    std::copy(kLinuxIp.begin(), kLinuxIp.end(), ip.begin() + 16);
    const std::uint16_t ipSum = InternetChecksum(ip.data(), 20);
    ip[10] = static_cast<std::uint8_t>(ipSum >> 8);
    ip[11] = static_cast<std::uint8_t>(ipSum);
    ip.insert(ip.end(), icmp.begin(), icmp.end());
    return EthernetFrame(linuxSide, kStation, 0x0800, ip);
}

// Writes `request` with reads already parked (an answer can come back before a read issued after
// the write would be), then takes the reads in order until `wanted` accepts a frame (other traffic
// Linux sends is passed over). Each read is waited for at most 20 s; then the run stops with what
// is still pending.
Bytes Exchange(testbench::VeskClient& client, const Bytes& request, const std::function<bool(const Bytes&)>& wanted) {
    constexpr std::size_t kReads = 8;
    std::array<Bytes, kReads> buffers;
    std::array<client::Overlapped, kReads> reads;
    for (std::size_t i = 0; i < kReads; ++i) {
        // 1514 bytes hold a 14-byte Ethernet header and a 1500-byte payload.
        buffers[i].assign(1514, 0);
        EXPECT_EQ(client.ReadAsync(buffers[i], reads[i]), STATUS_PENDING);
    }
    EXPECT_EQ(client.Write(request).status, STATUS_SUCCESS);
    Bytes found;
    // Goes round the reads in the order they were issued, on the footing that they complete in
    // that order. A read whose frame is passed over is issued again behind the others, so n = 8
    // returns to read 0. The limit of 50 frames ends the search if unrelated traffic keeps coming.
    for (std::size_t n = 0; n < 50 && found.empty(); ++n) {
        const std::size_t i = n % kReads;
        const client::IoStatus io = reads[i].Wait(std::chrono::milliseconds(20'000));
        if (!NT_SUCCESS(io.status)) {
            ADD_FAILURE() << "a read completed with 0x" << std::hex << io.status;
            break;
        }
        // Just the bytes reported as transferred are kept; the buffer's tail may hold zeros or an
        // earlier frame.
        Bytes frame(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(io.information));
        if (wanted(frame)) {
            found = std::move(frame);
        } else {
            EXPECT_EQ(client.ReadAsync(buffers[i], reads[i]), STATUS_PENDING);
        }
    }
    EXPECT_FALSE(found.empty()) << "the answer looked for never came";
    (void)client.CancelIo();
    // The buffers and Overlapped objects are locals, so the cancelled reads must have finished
    // before this function returns.
    for (auto& read : reads) (void)read.Wait();
    return found;
}

// The order carries the test: the TAP device exists and is configured before the driver loads, and
// the client closes before the device is released and the resource counts are read.
TEST(Tap, TheLinuxStackAnswersAnArpRequestAndAnEchoRequestWrittenThroughTheDriver) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    Namespace ns("tap");
    ASSERT_TRUE(ns.Ok());
    testbench::BenchOptions options;
    options.adapter.reset();
    // The same name as the TAP interface created below. Loading is put off until that interface is
    // there.
    options.nicBinding = u"vktap0";
    options.loadDriver = false;
    testbench::Bench bench(options);

    // Declared outside the block so that the device outlives the thread's stay in the namespace.
    std::unique_ptr<adapters::TapAdapter> tap;
    {
        InNamespace in(ns);  // the TAP interface is made in the namespace of the thread that opens it
        ASSERT_TRUE(in.Ok());
        adapters::TapAdapterOptions tapOptions;
        tapOptions.interfaceName = "vktap0";
        tapOptions.stationAddress = kStation;
        auto created = adapters::TapAdapter::Create(tapOptions);
        ASSERT_TRUE(created) << created.message();
        tap = std::move(created).value();
    }
    ASSERT_TRUE(Shell("ip -n " + ns.Name() + " addr add 198.18.0.1/24 dev vktap0 && ip -n " + ns.Name() +
                      " link set vktap0 up"));
    const ndis::MacAddress linuxSide = tap->LinuxAddress();
    // The sender and target checks on the ARP reply could not tell the two sides apart if these
    // were equal.
    ASSERT_NE(linuxSide, kStation);
    ASSERT_EQ(bench.Load(), STATUS_SUCCESS);
    {
        testbench::VeskClient client = bench.Open();
        ASSERT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST), STATUS_SUCCESS);
        ASSERT_EQ(client.SetStationAddress(kStation), STATUS_SUCCESS);

        const Bytes reply = Exchange(client, ArpRequest(), [](const Bytes& f) {
            // ARP starts at byte 14 and takes 28, hence at least 42 bytes. The EtherType is at 12
            // and the operation at 14 + 6 = 20, where 2 means a reply.
            return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0 && f[21] == 2;
        });
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(kStation.begin(), kStation.end()));
        // The sender's hardware address lies at 14 + 8 = 22, its IP address at 28, and the
        // target's hardware address at 32.
        EXPECT_EQ(Bytes(reply.begin() + 22, reply.begin() + 28), Bytes(linuxSide.begin(), linuxSide.end()))
            << "the sender hardware address is the Linux side's";
        EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), Bytes(kLinuxIp.begin(), kLinuxIp.end()));
        EXPECT_EQ(Bytes(reply.begin() + 32, reply.begin() + 38), Bytes(kStation.begin(), kStation.end()));

        const Bytes data{'v', 'e', 's', 'k', ' ', 'e', 'c', 'h', 'o', 0, 1, 2, 3, 4, 5, 6};
        const Bytes echo = Exchange(client, EchoRequest(linuxSide, 0x1234, 7, data), [](const Bytes& f) {
            // The IP protocol is at 14 + 9 = 23, with 1 for ICMP. The ICMP header starts at 34,
            // where type 0 is an echo reply.
            return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 0;
        });
        ASSERT_FALSE(echo.empty());
        // The identifier is at 34 + 4 = 38 and the sequence number at 40; the echoed data begins
        // at 42.
        EXPECT_EQ(echo[38], 0x12);
        EXPECT_EQ(echo[39], 0x34);
        EXPECT_EQ(echo[41], 7) << "the echo reply answers our sequence number";
        EXPECT_EQ(Bytes(echo.begin() + 42, echo.end()), data);
        EXPECT_EQ(Bytes(echo.begin() + 30, echo.begin() + 34), Bytes(kOurIp.begin(), kOurIp.end()));
        // The sum takes in the checksum field itself, so an intact message gives 0.
        EXPECT_EQ(InternetChecksum(echo.data() + 34, echo.size() - 34), 0) << "a valid ICMP checksum";
    }
    EXPECT_GT(nt::host::Held(nt::host::Kind::Descriptor), 0u) << "the TAP device and its reader are counted";
    // Released by hand, not at the end of the scope, so that the counts can be checked afterwards.
    tap.reset();
    EXPECT_EQ(nt::host::Held(nt::host::Kind::Descriptor), 0u);
    EXPECT_EQ(nt::host::Held(nt::host::Kind::Thread), 0u);
}

}  // namespace
}  // namespace vesk::net_test

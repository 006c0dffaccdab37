// vesk on one end of a veth pair: a capture read back by tcpdump and tshark, a BPF expression
// applied in the client, and a replay with `vesk send -r` seen on the peer end.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "net_support.hpp"

namespace vesk::net_test {
namespace {

// Drives the vesk program in one network namespace while a raw packet socket in another namespace
// plays the peer across the veth pair. In the capture tests the rig is built first, vesk is
// started, its ready line is awaited, frames go in through SendFrom, and vesk ends by itself once
// it has its `-c` count. The pcap is then read back, either by ReadPcap or by parsing the text of
// tcpdump and tshark, and compared with what was sent as hex. The replay test runs the other way:
// it writes a pcap, has vesk send it, and collects the frames at the peer.
constexpr std::array<std::uint8_t, 6> kPeer{0x02, 0x00, 0x5E, 0x77, 0x00, 0x01};
constexpr std::array<std::uint8_t, 6> kElsewhere{0x02, 0x00, 0x5E, 0x77, 0x00, 0x09};
constexpr std::uint32_t kPeerIp = 0xC6120001;  // 198.18.0.1
constexpr std::uint32_t kOtherIp = 0xC6120002;

// A veth pair "vk0" (namespace a, where vesk runs) - "vk1" (namespace b, the peer).
struct VethRig {
    Namespace a{"vesk"};
    // Members are initialised in declaration order, so both namespaces exist before `ok` is
    // computed; moving `ok` above them would read unconstructed objects.
    Namespace b{"peer"};
    bool ok = a.Ok() && b.Ok() && MakeVethPair(a, "vk0", b, "vk1");
};

// Frames of many lengths, each different.
std::vector<Bytes> KnownUdpFrames(std::size_t count, std::uint16_t port = 5001) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
        // The 18-byte minimum plus 14 + 20 + 8 bytes of Ethernet, IPv4 and UDP headers makes 60,
        // the shortest Ethernet frame without its checksum, so no padding blurs the comparison.
        // The largest payload is 18 + 1399 = 1417, which still fits a 1500-byte MTU. Frame 1
        // carries 115 bytes; frame 15 wraps (1455 % 1400 = 55) and carries 73.
        Bytes payload(18 + (i * 97) % 1400);
        // The cast keeps the low eight bits: frame 9 starts at 279, stored as 23.
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i * 31 + k);
        frames.push_back(UdpFrame(i % 2 == 0 ? kElsewhere : kPeer, kPeer, kPeerIp, kOtherIp, 4000,
                                  port, payload));
    }
    return frames;
}

bool SendFrom(const Namespace& ns, const std::string& interfaceName, const std::vector<Bytes>& frames) {
    // Must come before the socket, because `interfaceName` has to be looked up inside `ns`. It
    // stays in scope until the function returns, so the sends happen there too.
    InNamespace in(ns);
    if (!in.Ok()) return false;
    PacketSocket socket(interfaceName);
    if (!socket.Ok()) return false;
    for (const Bytes& frame : frames) {
        // Stops at the first failure, when earlier frames may already be on the wire.
        if (!socket.Send(frame)) return false;
    }
    return true;
}

// The frames of `tcpdump -r FILE -xx`: each frame's hex dump lines, "0x0000:  ffff ffff ...".
std::vector<Bytes> TcpdumpFrames(const std::string& path) {
    // `-xx` includes the link-level header in the dump, which plain `-x` leaves out; the sent
    // frames start with that header. If tcpdump prints nothing the result is empty, and the
    // caller's size check catches it.
    std::istringstream text(ShellOutput("tcpdump -r " + path + " -n -xx 2>/dev/null"));
    std::vector<Bytes> frames;
    std::string line;
    while (std::getline(text, line)) {
        const auto colon = line.find(':');
        if (line.rfind("\t0x", 0) != 0 || colon == std::string::npos) continue;
        // Offset 0x0000 marks the start of a new frame, while 0x0010 and later offsets extend the
        // last one. The compare starts at 1 to skip the tab, and this line must run before the
        // bytes are appended to `frames.back()`.
        if (line.compare(1, colon - 1, "0x0000") == 0) frames.emplace_back();
        std::istringstream words(line.substr(colon + 1));
        std::string group;
        while (words >> group) {
            // A group is normally two bytes, "ffff", but the last one of an odd-length frame is a
            // single byte, "ff"; stepping by two digits takes both.
            for (std::size_t i = 0; i + 1 < group.size(); i += 2) {
                frames.back().push_back(static_cast<std::uint8_t>(std::stoul(group.substr(i, 2), nullptr, 16)));
            }
        }
    }
    return frames;
}

// The frames of `tshark -r FILE -T json -x`: the "frame_raw" hex of each.
std::vector<Bytes> TsharkFrames(const std::string& path) {
    std::istringstream text(ShellOutput("tshark -r " + path + " -T json -x 2>/dev/null"));
    std::vector<Bytes> frames;
    std::string line;
    bool next = false;
    while (std::getline(text, line)) {
        if (line.find("\"frame_raw\": [") != std::string::npos) {
            // The hex string stands on the line after the key, so the flag carries the match over
            // to the next pass, which clears it again.
            next = true;
            continue;
        }
        if (!next) continue;
        next = false;
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        Bytes frame;
        // Walks the digits between the first and last quote, so the indentation before and the
        // comma after are left out.
        for (std::size_t i = open + 1; i + 1 < close; i += 2) {
            frame.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// `tshark -T fields -e frame.time_epoch` times as (seconds, nanoseconds).
std::vector<std::pair<long long, long long>> TsharkTimes(const std::string& path) {
    std::istringstream text(ShellOutput("tshark -r " + path + " -T fields -e frame.time_epoch 2>/dev/null"));
    std::vector<std::pair<long long, long long>> times;
    std::string line;
    while (std::getline(text, line)) {
        const auto dot = line.find('.');
        if (dot == std::string::npos) continue;
        std::string fraction = line.substr(dot + 1);
        // Pads on the right because these are decimal places: "5" becomes 500000000 ns and
        // "123456" becomes 123456000. Without it, fractions of different lengths would not compare
        // correctly.
        fraction.resize(9, '0');
        times.emplace_back(std::stoll(line.substr(0, dot)), std::stoll(fraction));
    }
    return times;
}

// Captures 40 frames sent from the peer end through `vesk capture` (with `driver`: the options
// that choose the driver) and reads the file back with tcpdump and tshark, byte for byte.
void ExpectACaptureReadBackWhole(const std::vector<std::string>& driver) {
    VethRig rig;
    ASSERT_TRUE(rig.ok) << "setting up the namespaces and the veth pair";
    TempDir dir;
    const std::string path = dir.Path("veth.pcap");
    const std::vector<Bytes> sent = KnownUdpFrames(40);

    std::vector<std::string> arguments{"capture", "-i", "vk0", "--accept-all", "-c", std::to_string(sent.size()),
                                       "-w", path};
    arguments.insert(arguments.end(), driver.begin(), driver.end());
    VeskProcess capture(rig.a.Exec(), arguments);
    ASSERT_TRUE(capture.WaitForLine("reads of", 20s)) << capture.Stderr();
    if (!driver.empty()) {
        EXPECT_NE(capture.Stderr().find("driver: the image " + driver.back()), std::string::npos) << capture.Stderr();
    }
    ASSERT_TRUE(SendFrom(rig.b, "vk1", sent));
    const auto exit = capture.Wait(30s);
    ASSERT_TRUE(exit.has_value()) << "the capture did not end: " << capture.Stderr();
    EXPECT_EQ(*exit, 0) << capture.Stderr();
    EXPECT_NE(capture.Stderr().find("40 frames captured"), std::string::npos) << capture.Stderr();

    const std::vector<Bytes> byTcpdump = TcpdumpFrames(path);
    const std::vector<Bytes> byTshark = TsharkFrames(path);
    ASSERT_EQ(byTcpdump.size(), sent.size());
    ASSERT_EQ(byTshark.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(Hex(byTcpdump[i]), Hex(sent[i])) << "tcpdump, frame " << i;
        EXPECT_EQ(Hex(byTshark[i]), Hex(sent[i])) << "tshark, frame " << i;
    }
    const auto times = TsharkTimes(path);
    ASSERT_EQ(times.size(), sent.size());
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]) << "frame " << i;
}

TEST(Veth, ACaptureHoldsTheFramesSentInOrderAsTcpdumpAndTsharkReadThem) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ExpectACaptureReadBackWhole({});
}

#if defined(VESK_DRIVER_IMAGE_FILE)
TEST(Veth, ACaptureThroughTheBuiltImageHoldsTheFramesSentAsTsharkReadsThem) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    ExpectACaptureReadBackWhole({"--driver", VESK_DRIVER_IMAGE_FILE});
}
#endif

TEST(Veth, ABpfExpressionKeepsOnlyUdpToItsPortAndTheSummaryCountsTheRest) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    VethRig rig;
    ASSERT_TRUE(rig.ok) << "setting up the namespaces and the veth pair";
    TempDir dir;
    const std::string path = dir.Path("bpf.pcap");
    // UDP to 5001, UDP to 5002 and an ARP-typed frame, in turn; the last frame is one to keep.
    std::vector<Bytes> sent;
    std::vector<Bytes> kept;
    for (std::size_t i = 0; i < 10; ++i) {
        const Bytes payload(30 + i, static_cast<std::uint8_t>(i));
        kept.push_back(UdpFrame(kPeer, kPeer, kPeerIp, kOtherIp, 4000, 5001, payload));
        sent.push_back(kept.back());
        // Nine full rounds of three and one last kept frame make 28 sent, 10 kept and 18 others.
        // vesk ends at its tenth kept frame, so any unwanted frame after that one might go
        // uncounted.
        if (i + 1 == 10) break;
        sent.push_back(UdpFrame(kPeer, kPeer, kPeerIp, kOtherIp, 4000, 5002, payload));
        sent.push_back(EthernetFrame(kElsewhere, kPeer, 0x0806, Bytes(46, static_cast<std::uint8_t>(i))));
    }
    const std::size_t others = sent.size() - kept.size();

    // The words after the options form the BPF expression. `-c` is set to the number of kept
    // frames, so the run ends only if refused frames do not count towards it.
    VeskProcess capture(rig.a.Exec(), {"capture", "-i", "vk0", "--accept-all", "-c", std::to_string(kept.size()),
                                       "-w", path, "udp", "dst", "port", "5001"});
    ASSERT_TRUE(capture.WaitForLine("reads of", 20s)) << capture.Stderr();
    ASSERT_TRUE(SendFrom(rig.b, "vk1", sent));
    const auto exit = capture.Wait(30s);
    ASSERT_TRUE(exit.has_value()) << "the capture did not end: " << capture.Stderr();
    EXPECT_EQ(*exit, 0) << capture.Stderr();
    EXPECT_NE(capture.Stderr().find(std::to_string(others) + " frames refused by the BPF expression"),
              std::string::npos)
        << capture.Stderr();
    const auto written = ReadPcap(path);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Hex((*written)[i].bytes), Hex(kept[i])) << i;
}

TEST(Veth, ACaptureWithOneReadTakesAFloodWholeInOrderWithItsVlanTags) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    VethRig rig;
    ASSERT_TRUE(rig.ok) << "setting up the namespaces and the veth pair";
    TempDir dir;
    const std::string path = dir.Path("flood.pcap");
    // Far more frames than one read takes at a time, all within the kernel's ring; every tenth
    // carries an 802.1Q tag, which the receiving end takes out of the frame and the adapter puts back.
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < 3000; ++i) {
        Bytes payload(46);
        // Neighbouring frames start 7 apart, so a swap or a loss shows up in the comparison; the
        // pattern itself repeats after 256 frames.
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i * 7 + k);
        if (i % 10 == 0) {
            // Follows the 0x8100 type: 0x2064 is priority 1 in the top three bits and VLAN 0x064 =
            // 100 in the low twelve, then comes the inner type 0x88B5. A tagged frame is thus 64
            // bytes, an untagged one 60.
            payload.insert(payload.begin(), {0x20, 0x64, 0x88, 0xB5});  // priority 1, VLAN 100
            sent.push_back(EthernetFrame(kPeer, kElsewhere, 0x8100, payload));
        } else {
            sent.push_back(EthernetFrame(kPeer, kElsewhere, 0x88B5, payload));
        }
    }

    VeskProcess capture(rig.a.Exec(), {"capture", "-i", "vk0", "--accept-all", "--reads", "1", "-c",
                                       std::to_string(sent.size()), "-w", path});
    ASSERT_TRUE(capture.WaitForLine("reads of", 20s)) << capture.Stderr();
    ASSERT_TRUE(SendFrom(rig.b, "vk1", sent));
    const auto exit = capture.Wait(60s);
    ASSERT_TRUE(exit.has_value()) << "the capture did not end: " << capture.Stderr();
    EXPECT_EQ(*exit, 0) << capture.Stderr();
    EXPECT_NE(capture.Stderr().find("0 frames dropped by the driver"), std::string::npos) << capture.Stderr();
    const auto written = ReadPcap(path);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), sent.size()) << capture.Stderr();
    // Asserts so that one lost frame stops the loop, instead of reporting every later frame as
    // shifted.
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(Hex((*written)[i].bytes), Hex(sent[i])) << i;
}

TEST(Veth, SendReplaysACaptureFileOntoTheWireAsThePeerSeesIt) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    VethRig rig;
    ASSERT_TRUE(rig.ok) << "setting up the namespaces and the veth pair";
    TempDir dir;
    const std::string path = dir.Path("replay.pcap");
    const std::vector<Bytes> frames = KnownUdpFrames(25, 6000);
    std::vector<RecordedFrame> recorded;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Stamps climb by 1000 per frame, so the last of the 25 lies 24000 above the first.
        recorded.push_back({frames[i], 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 1000});
    }
    ASSERT_TRUE(WritePcap(path, recorded));

    // The test thread itself moves to the peer's namespace to open "vk1", while vesk is launched
    // through `rig.a.Exec()` and so runs in the other one.
    InNamespace in(rig.b);
    ASSERT_TRUE(in.Ok());
    PacketSocket peer("vk1");  // open before the replay, so that it sees every frame
    ASSERT_TRUE(peer.Ok());
    const VeskRun run = RunVesk(rig.a.Exec(), {"send", "-i", "vk0", "-r", path});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.err.find("25 frames sent"), std::string::npos) << run.err;
    // vesk has already exited here; the frames have been waiting in the socket's queue since they
    // arrived. The deadline only matters when some are missing.
    const std::vector<Bytes> seen = peer.Receive(frames.size(), 10s);
    ASSERT_EQ(seen.size(), frames.size()) << "frames the peer saw before the deadline";
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(Hex(seen[i]), Hex(frames[i])) << i;
}


TEST(Veth, WhatTheCaptureHostSendsIsCapturedUnlessDashQLeavesItOut) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    // The peer sends a broadcast, the Linux stack of the capture's own namespace asks for
    // 198.18.0.1 (an ARP request out of vk0), the peer sends another broadcast; each row's count
    // is the frames it takes, so that a frame it should leave out would take a place. Frames from
    // the two ends may reach the ring in either order: what was taken is compared, not the order.
    enum Sent { FirstIn, Out, SecondIn, Other };
    struct Row {
        const char* name;
        std::vector<std::string> direction;
        std::vector<Sent> captured;
    };
    const Row rows[] = {
        {"by default", {}, {FirstIn, Out, SecondIn}},  // in the order of Sent
        {"with -Q inout", {"-Q", "inout"}, {FirstIn, Out, SecondIn}},
        {"with -Q in", {"-Q", "in"}, {FirstIn, SecondIn}},
        {"with -Q out", {"-Q", "out"}, {Out}},
    };
    const Bytes firstIn = EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kPeer, 0x88B5, Bytes(46, 0x5A));
    const Bytes secondIn = EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kPeer, 0x88B5, Bytes(46, 0xA5));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VethRig rig;
        ASSERT_TRUE(rig.ok) << "setting up the namespaces and the veth pair";
        ASSERT_TRUE(Shell("ip -n " + rig.a.Name() + " addr add 198.18.0.2/24 dev vk0"));
        TempDir dir;
        const std::string path = dir.Path("direction.pcap");
        std::vector<std::string> arguments = {"capture", "-i", "vk0", "-c", std::to_string(row.captured.size()), "-w", path};
        arguments.insert(arguments.end(), row.direction.begin(), row.direction.end());
        VeskProcess capture(rig.a.Exec(), arguments);
        ASSERT_TRUE(capture.WaitForLine("reads of", 20s)) << capture.Stderr();
        ASSERT_TRUE(SendFrom(rig.b, "vk1", {firstIn}));
        ASSERT_TRUE(Shell(rig.a.Exec() + "bash -c 'echo ask > /dev/udp/198.18.0.1/9'"));
        ASSERT_TRUE(SendFrom(rig.b, "vk1", {secondIn}));
        const auto exit = capture.Wait(30s);
        ASSERT_TRUE(exit.has_value()) << "the capture did not end: " << capture.Stderr();
        EXPECT_EQ(*exit, 0) << capture.Stderr();
        const auto written = ReadPcap(path);
        ASSERT_TRUE(written.has_value());
        std::vector<Sent> taken;
        for (const RecordedFrame& frame : *written) {
            const Bytes& got = frame.bytes;
            // The stack's ARP request for 198.18.0.1.
            const bool asked = got.size() >= 42 && Hex(Bytes(got.begin() + 12, got.begin() + 14)) == "0806" &&
                               Hex(Bytes(got.begin() + 38, got.begin() + 42)) == "c6120001";
            taken.push_back(asked ? Out : got == firstIn ? FirstIn : got == secondIn ? SecondIn : Other);
        }
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, row.captured) << capture.Stderr();
    }
}

TEST(Veth, ATaggedFrameAsLongAsTheMtuAllowsIsCapturedWholeWithDefaultOptions) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    VethRig rig;
    ASSERT_TRUE(rig.ok) << "setting up the namespaces and the veth pair";
    TempDir dir;
    const std::string path = dir.Path("tagged.pcap");
    // 14 + 4 + 1500 bytes to everyone: the default read size, snapshot length and filters take it.
    Bytes payload(4 + 1500);
    payload[0] = 0x20;  // priority 1, VLAN 100
    payload[1] = 0x64;
    payload[2] = 0x88;
    payload[3] = 0xB5;
    for (std::size_t k = 4; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 11);
    const Bytes tagged = EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kPeer, 0x8100, payload);
    ASSERT_EQ(tagged.size(), 1518u);

    VeskProcess capture(rig.a.Exec(), {"capture", "-i", "vk0", "-c", "1", "-w", path});
    ASSERT_TRUE(capture.WaitForLine("reads of 1518 bytes parked", 20s)) << capture.Stderr();
    ASSERT_TRUE(SendFrom(rig.b, "vk1", {tagged}));
    const auto exit = capture.Wait(30s);
    ASSERT_TRUE(exit.has_value()) << "the capture did not end: " << capture.Stderr();
    EXPECT_EQ(*exit, 0) << capture.Stderr();
    const auto written = ReadPcap(path);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ(Hex(written->front().bytes), Hex(tagged)) << "caplen 1518, the tag in place";
    EXPECT_EQ(ShellOutput("tshark -r " + path + " -T fields -e frame.len -e frame.cap_len 2>/dev/null"), "1518\t1518\n");
}

}  // namespace
}  // namespace vesk::net_test

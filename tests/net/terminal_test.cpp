// vesk capture on a terminal, as a person runs it: the progress line asks the driver for its
// counters four times a second and --send writes synchronously, both on the handle whose reads end
// on the capture's completion port. None of that may reach the port: every frame is captured and
// the run ends, with few reads parked as with many.
#include <gtest/gtest.h>

#include "net_support.hpp"

namespace vesk::net_test {
namespace {

constexpr std::array<std::uint8_t, 6> kPeer{0x02, 0x00, 0x5E, 0x77, 0x00, 0x11};
constexpr std::array<std::uint8_t, 6> kCapturer{0x02, 0x00, 0x5E, 0x77, 0x00, 0x12};

std::vector<Bytes> NumberedFrames(std::size_t count) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes payload(46 + i % 200);
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i * 11 + k);
        frames.push_back(EthernetFrame(kCapturer, kPeer, 0x88B5, payload));
    }
    return frames;
}

TEST(Terminal, ACaptureOnATerminalTakesEveryFrameWithFewReadsAndWithSends) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Row {
        const char* name;
        std::size_t frames;                // sent by the peer once the reads are parked
        std::vector<std::string> options;  // besides -i, --accept-all, -c and -w
    };
    // Each synchronous write and each counter query that reached the port was taken as a read's
    // end: the reads ran out (or the pacing's allowance did) and the capture never ended.
    const std::string frame = Hex(EthernetFrame(kPeer, kCapturer, 0x88B5, Bytes(46, 0x5A)));
    const Row rows[] = {
        {"one read and three sends", 50, {"--reads", "1", "--send", frame, "--send", frame, "--send", frame}},
        {"four reads", 1000, {"--reads", "4"}},
        {"one read", 300, {"--reads", "1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Namespace a{"term"};
        Namespace b{"peer"};
        ASSERT_TRUE(a.Ok() && b.Ok() && MakeVethPair(a, "vt0", b, "vt1"));
        TempDir dir;
        const std::string path = dir.Path("terminal.pcap");
        const std::vector<Bytes> sent = NumberedFrames(row.frames);
        std::vector<std::string> arguments{"capture", "-i", "vt0", "--accept-all", "-c", std::to_string(sent.size()),
                                           "-w", path};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        VeskProcess capture(a.Exec(), arguments, Console::Terminal);
        ASSERT_TRUE(capture.WaitForLine("reads of", 20s)) << capture.Stderr();
        {
            InNamespace in(b);
            ASSERT_TRUE(in.Ok());
            PacketSocket socket("vt1");
            ASSERT_TRUE(socket.Ok());
            for (const Bytes& bytes : sent) ASSERT_TRUE(socket.Send(bytes));
        }
        const auto exit = capture.Wait(60s);
        ASSERT_TRUE(exit.has_value()) << "the capture did not end: " << capture.Stderr();
        EXPECT_EQ(*exit, 0) << capture.Stderr();
        EXPECT_NE(capture.Stderr().find(std::to_string(sent.size()) + " frames captured"), std::string::npos)
            << capture.Stderr();
        const auto written = ReadPcap(path);
        ASSERT_TRUE(written.has_value());
        ASSERT_EQ(written->size(), sent.size()) << capture.Stderr();
        for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(Hex((*written)[i].bytes), Hex(sent[i])) << i;
    }
}

TEST(Terminal, ASendOnATerminalCountsEachRefusedFrame) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    Namespace a{"send"};
    Namespace b{"peer"};
    ASSERT_TRUE(a.Ok() && b.Ok() && MakeVethPair(a, "vt0", b, "vt1"));
    // Longer than the interface carries: every write is refused, while the progress line reads the
    // refused count from its own thread (ThreadSanitizer's builds report an unguarded count).
    const std::string tooLong = Hex(EthernetFrame(kPeer, kCapturer, 0x88B5, Bytes(1600, 0x3C)));
    const VeskRun run = RunVesk(a.Exec(), {"send", "-i", "vt0", "--frame", tooLong, "--count", "5000"}, 120s,
                                Console::Terminal);
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("0 frames sent (0 bytes), 5000 refused"), std::string::npos) << run.err;
}

TEST(Terminal, ASimulatedCaptureOnATerminalTakesEveryFrame) {
    TempDir dir;
    const std::string path = dir.Path("simulated.pcap");
    const VeskRun run = RunVesk("", {"capture", "--frames", "20000", "--reads", "4", "--accept-all", "-w", path}, 60s,
                                Console::Terminal);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.err.find("20000 frames captured"), std::string::npos) << run.err;
    const auto written = ReadPcap(path);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), 20000u);
}

}  // namespace
}  // namespace vesk::net_test

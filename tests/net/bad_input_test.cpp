// Bad input to vesk capture and vesk send: one clear message naming what was wrong, a non-zero
// exit (1 for a bad file or device, 2 for bad usage), and an output file that holds every frame taken before the error.
#include <gtest/gtest.h>

#include <fstream>

#include "net_support.hpp"

namespace vesk::net_test {
namespace {

// Bytes count up from the seed and wrap at 256, so frames with different seeds differ. The first
// byte is then fixed to 0x02, whose low bit is clear, which makes the destination a unicast
// address whatever the seed. The length must be at least 1.
Bytes FrameOf(std::size_t length, std::uint8_t seed) {
    Bytes frame(length);
    for (std::size_t k = 0; k < length; ++k) frame[k] = static_cast<std::uint8_t>(seed + k);
    frame[0] = 0x02;
    return frame;
}

// The index serves as seed and sets the timestamp, 0, 1000, 2000 and so on, which keeps the frames
// distinct and in time order.
std::vector<RecordedFrame> Frames(const std::vector<std::size_t>& lengths) {
    std::vector<RecordedFrame> frames;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        frames.push_back({FrameOf(lengths[i], static_cast<std::uint8_t>(i)), static_cast<std::int64_t>(i) * 1000});
    }
    return frames;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // vesk process opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The file `path` cut to `keep` bytes.
void Truncate(const std::string& path, std::size_t keep) {
    // The whole content is read into memory first, because WriteBytes empties the same path when
    // it opens it. A `keep` beyond the end leaves the content as it was.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WriteBytes(path, bytes.substr(0, keep));
}

TEST(BadInput, EachIsNamedWithANonZeroExitAndWhatWasTakenBeforeItIsKept) {
    TempDir dir;
    const std::string out = dir.Path("out.pcap");
    WriteBytes(dir.Path("empty.pcap"), "");
    WriteBytes(dir.Path("corrupt.pcap"), std::string(200, 'x'));
    // Ten frames of 100 bytes; cut inside the eighth (24-byte file header, 16-byte record headers).
    ASSERT_TRUE(WritePcap(dir.Path("truncated.pcap"), Frames(std::vector<std::size_t>(10, 100))));
    Truncate(dir.Path("truncated.pcap"), 24 + 7 * 116 + 50);
    ASSERT_TRUE(WritePcap(dir.Path("long.pcap"), Frames({100, 100, 1000, 100})));
    ASSERT_TRUE(WritePcap(dir.Path("good.pcap"), Frames({100, 100})));

    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        int exit;                  // the status expected: 1 for a bad file or device, 2 for bad usage (as tcpdump)
        const char* message;       // what the message must name
        int framesKept;            // frames the output must hold, -1: no output checked
    };
    const Row rows[] = {
        {"a missing interface", {"capture", "-i", "vesk-none0", "-w", out}, 1, "vesk-none0: no such interface", -1},
        {"an empty file", {"capture", "-r", dir.Path("empty.pcap")}, 1, "empty, not a capture file", -1},
        {"a missing file", {"capture", "-r", dir.Path("none.pcap")}, 1, "No such file or directory", -1},
        {"a corrupt file", {"capture", "-r", dir.Path("corrupt.pcap")}, 1, "not a readable capture file", -1},
        {"a truncated file",
         {"capture", "-r", dir.Path("truncated.pcap"), "--flat-out", "--accept-all", "-w", out},
         1,
         "after frame 7: truncated",
         7},
        {"a frame longer than the read size",
         {"capture", "-r", dir.Path("long.pcap"), "--flat-out", "--accept-all", "--read-size", "500", "-w", out},
         1,
         "frame 3 is 1000 bytes, longer than 500 (the read size)",
         2},
        {"a BPF syntax error", {"capture", "-r", dir.Path("good.pcap"), "udp", "port"}, 2, "BPF expression \"udp port\"",
         -1},
        {"an unwritable output path",
         {"capture", "-r", dir.Path("good.pcap"), "-w", dir.Path("no/such/dir/out.pcap")},
         1,
         "cannot write",
         -1},
        {"reads beyond the packet pool", {"capture", "--reads", "257"}, 2, "--reads", -1},
        {"a direction that is none", {"capture", "-i", "vesk-none0", "-Q", "up"}, 2, "-Q: \"in\", \"out\" or \"inout\"", -1},
        {"a direction for a file", {"capture", "-r", dir.Path("good.pcap"), "-Q", "in"}, 2, "-Q goes with -i", -1},
        {"send without frames", {"send"}, 2, "send needs frames", -1},
        {"send from a missing file", {"send", "-r", dir.Path("none.pcap")}, 1, "No such file or directory", -1},
        {"a job option given to a subcommand", {"--frames", "3", "capture"}, 2, "--frames belongs to the default job",
         -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(out.c_str());
        const VeskRun run = RunVesk("", row.arguments);
        EXPECT_EQ(run.exit, row.exit) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        if (row.framesKept >= 0) {
            const auto kept = ReadPcap(out);
            ASSERT_TRUE(kept.has_value()) << "the output is a valid file";
            EXPECT_EQ(kept->size(), static_cast<std::size_t>(row.framesKept));
        }
    }
}

TEST(BadInput, DevicesThatCannotBeHadAreNamedWithTheCause) {
    if (auto reason = NamespaceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    Namespace ns("bad");
    ASSERT_TRUE(ns.Ok());
    // Inside the namespace, so that nothing of the host's is opened; "nobody" has no capabilities.
    const std::string nobody = ns.Exec() + "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    struct Row {
        const char* name;
        std::string prefix;
        std::vector<std::string> arguments;
        const char* message;
    };
    const Row rows[] = {
        {"a TAP whose name is taken by another kind of interface", ns.Exec(), {"capture", "--tap", "lo"},
         "TAP lo: the name is taken by an interface that is not a TAP device"},
        {"a TAP without the permission to create it", nobody, {"capture", "--tap", "vknoperm0"},
         "TAP vknoperm0: no permission"},
        {"a capture without the permission for it", nobody, {"capture", "-i", "lo"}, "no permission to capture"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VeskRun run = RunVesk(row.prefix, row.arguments);
        EXPECT_EQ(run.exit, 1) << run.err;  // a device that cannot be had, as tcpdump's exit 1
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace vesk::net_test

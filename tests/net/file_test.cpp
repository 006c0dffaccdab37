// The file adapter: a capture file replayed into a capture gives the same frames back, in pcap and
// pcapng, flat out and at a multiple of the file's pace.
#include <gtest/gtest.h>

#include "net_support.hpp"

namespace vesk::net_test {
namespace {

std::vector<RecordedFrame> KnownFrames(std::size_t count) {
    std::vector<RecordedFrame> frames;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes frame(60 + (i * 211) % 1455);  // 60 to 1514 bytes
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>(i * 13 + k * 7);
        frame[0] = 0x02;  // unicast destinations, taken with --accept-all
        frames.push_back({frame, 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 200'000});
    }
    return frames;
}

TEST(FileAdapter, AReplayIntoACaptureGivesBackTheSameFrames) {
    struct Row {
        const char* name;
        std::size_t frames;
        std::vector<std::string> pace;  // how the file is replayed
        const char* output;             // the name of the file written
    };
    // Flat out, 300 frames against the default 200 reads: the replay must pace itself by the
    // parked reads to lose nothing. At the file's pace, 150 frames: fewer than the reads parked,
    // so none can find the handle without a read, however slow the machine.
    const Row rows[] = {
        {"flat out, pcap", 300, {"--flat-out"}, "out.pcap"},
        {"flat out, pcapng", 300, {"--flat-out"}, "out.pcapng"},
        {"100 times the file's pace", 150, {"--speed", "100"}, "paced.pcap"},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string input = dir.Path(std::string("in-") + row.output + ".pcap");
        const std::vector<RecordedFrame> frames = KnownFrames(row.frames);
        ASSERT_TRUE(WritePcap(input, frames));
        std::vector<std::string> arguments{"capture", "-r", input, "--accept-all", "-w", dir.Path(row.output)};
        arguments.insert(arguments.end(), row.pace.begin(), row.pace.end());
        const VeskRun run = RunVesk("", arguments);
        ASSERT_EQ(run.exit, 0) << run.err;
        const auto written = ReadPcap(dir.Path(row.output));
        ASSERT_TRUE(written.has_value()) << "libpcap reads the output whole";
        ASSERT_EQ(written->size(), frames.size()) << run.err;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(Hex((*written)[i].bytes), Hex(frames[i].bytes)) << "frame " << i;
            if (i > 0) {
                EXPECT_LE((*written)[i - 1].nanoseconds, (*written)[i].nanoseconds) << "frame " << i;
            }
        }
        EXPECT_NE(run.err.find(std::to_string(row.frames) + " frames captured"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\n0 frames dropped by the driver"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace vesk::net_test

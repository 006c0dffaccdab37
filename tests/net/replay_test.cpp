// Replays paced by the reads parked (a file flat out, the simulated traffic) go on past frames
// that the driver's filter refuses: such a frame fills no read, so it must not use up the room
// one read gave, or the replay stalls for good.
#include <gtest/gtest.h>

#include "net_support.hpp"

namespace vesk::net_test {
namespace {

TEST(Replay, AFileFlatOutGoesOnPastFramesTheFilterRefuses) {
    // More frames to another station than the capture parks reads (200), then broadcasts, which
    // the default filter (the station's own frames and broadcasts) takes.
    std::vector<RecordedFrame> frames;
    for (std::size_t i = 0; i < 305; ++i) {
        const bool broadcast = i >= 300;
        Bytes frame = EthernetFrame(broadcast ? std::array<std::uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}
                                              : std::array<std::uint8_t, 6>{0x02, 0x00, 0x5E, 0x66, 0x00, 0x01},
                                    {0x02, 0x00, 0x5E, 0x66, 0x00, 0x02}, 0x88B5, Bytes(46, static_cast<std::uint8_t>(i)));
        frames.push_back({frame, 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 1000});
    }
    TempDir dir;
    const std::string input = dir.Path("others-then-broadcasts.pcap");
    ASSERT_TRUE(WritePcap(input, frames));
    const std::string output = dir.Path("kept.pcap");
    const VeskRun run = RunVesk("", {"capture", "-r", input, "--flat-out", "-w", output}, 60s);
    ASSERT_EQ(run.exit, 0) << "the replay did not end: " << run.err;
    EXPECT_NE(run.err.find("\n5 frames captured"), std::string::npos) << run.err;
    const auto written = ReadPcap(output);
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(Hex((*written)[i].bytes), Hex(frames[300 + i].bytes)) << i;
}

TEST(Replay, TheSimulatedTrafficEndsThroughTheDefaultFilter) {
    // The mix holds frames to other stations, which the default filter refuses.
    const VeskRun run = RunVesk("", {"capture", "--frames", "1000"}, 60s);
    ASSERT_EQ(run.exit, 0) << "the simulated traffic did not end: " << run.err;
    EXPECT_NE(run.err.find("device: 1000 frames received"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("stopped: the input ended"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vesk::net_test

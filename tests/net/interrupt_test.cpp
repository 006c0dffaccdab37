// Ctrl-C ends a capture cleanly: reads cancelled, the file flushed and closed, the handle closed,
// the driver unloaded, the summary printed.
#include <gtest/gtest.h>

#include <regex>

#include "net_support.hpp"

namespace vesk::net_test {
namespace {

TEST(Interrupt, CtrlCEndsACaptureWithAValidFileAndTheSummary) {
    TempDir dir;
    const std::string path = dir.Path("interrupted.pcap");
    // The simulated traffic, far more frames than the run will take before it is interrupted.
    VeskProcess capture("", {"capture", "--frames", "100000000", "--accept-all", "-w", path});
    ASSERT_TRUE(capture.WaitForLine("reads of", 20s)) << capture.Stderr();
    capture.Interrupt();
    const auto exit = capture.Wait(30s);
    ASSERT_TRUE(exit.has_value()) << "the capture did not end after SIGINT: " << capture.Stderr();
    EXPECT_EQ(*exit, 0) << capture.Stderr();
    EXPECT_NE(capture.Stderr().find("stopped: interrupted"), std::string::npos) << capture.Stderr();
    std::smatch captured;
    const std::string err = capture.Stderr();
    ASSERT_TRUE(std::regex_search(err, captured, std::regex("\\n(\\d+) frames captured to"))) << err;
    const auto written = ReadPcap(path);
    ASSERT_TRUE(written.has_value()) << "the file was flushed and closed whole";
    EXPECT_EQ(written->size(), std::stoull(captured[1].str())) << "every frame the summary counts is in the file";
}

}  // namespace
}  // namespace vesk::net_test

// The vesk command line: what it accepts, what it refuses and with which exit status and message.
#include "vesk/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::tool_test {
namespace {

using tools::JobOptions;

// Runs ParseCommandLine on "vesk" followed by `arguments`, capturing what it prints.
struct Parsed {
    // Empty means the job should run; a value is the status the program should exit with at once.
    std::optional<int> exit;
    // Starts with the defaults, so options that are not given keep them.
    JobOptions options;
    std::string out;
    std::string err;
};

// Both streams are captured around the one call and released before returning, so a failure
// message printed by a test is not swallowed.
Parsed Parse(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"vesk"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // must outlive the parse.
    for (auto& word : words) argv.push_back(word.data());
    Parsed parsed;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    parsed.exit = tools::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.options);
    parsed.err = ::testing::internal::GetCapturedStderr();
    parsed.out = ::testing::internal::GetCapturedStdout();
    return parsed;
}

// Help is a success: it goes to standard output with status 0, unlike the errors below, which go
// to standard error with status 2.
TEST(CommandLine, HelpDescribesTheOptionsAndExitsWithZero) {
    const Parsed parsed = Parse({"--help"});
    ASSERT_TRUE(parsed.exit.has_value());
    EXPECT_EQ(*parsed.exit, 0);
    for (const char* option : {"--seed", "--frames", "--filter", "--station", "--accept-all", "--send", "--reads",
                               "--read-size", "--processors", "--nt-version"}) {
        EXPECT_NE(parsed.out.find(option), std::string::npos) << option;
    }
}

TEST(CommandLine, NoArgumentsRunTheDefaultJob) {
    const Parsed parsed = Parse({});
    EXPECT_FALSE(parsed.exit.has_value()) << parsed.err;
    // Compared with a fresh JobOptions, so changing a default seed or frame count does not break
    // this test.
    const JobOptions defaults;
    EXPECT_EQ(parsed.options.seed, defaults.seed);
    EXPECT_EQ(parsed.options.frames, defaults.frames);
    // Written out as a number because the default matters: 0x20 is NDIS's promiscuous filter,
    // without which the job would not be offered frames for other stations.
    EXPECT_EQ(parsed.options.packetFilter, 0x20u);
    EXPECT_FALSE(parsed.options.station.has_value());
    EXPECT_FALSE(parsed.options.acceptAll);
    EXPECT_TRUE(parsed.options.sends.empty());
}

TEST(CommandLine, EveryOptionReachesTheJob) {
    const Parsed parsed = Parse({"--seed", "9", "--frames", "3", "--filter", "directed,broadcast", "--station",
                                 "02-00-5e-10-00-02", "--accept-all", "--send", "ff:ff:ff:ff:ff:ff:02:00:5e:10:00:01:08:06",
                                 "--send", "0102030405060708090A0b0c0d0e0f", "--reads", "4", "--read-size", "64",
                                 "--processors", "3", "--nt-version", "4.0"});
    ASSERT_FALSE(parsed.exit.has_value()) << parsed.err;
    const JobOptions& o = parsed.options;
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.frames, 3u);
    // Names combine by or: directed is 0x01 and broadcast 0x08, giving 0x09.
    EXPECT_EQ(o.packetFilter, 0x09u);
    ASSERT_TRUE(o.station.has_value());
    // Given with dashes, while the first frame to send uses colons; both separators are accepted.
    EXPECT_EQ(*o.station, (tools::MacAddress{0x02, 0x00, 0x5E, 0x10, 0x00, 0x02}));
    EXPECT_TRUE(o.acceptAll);
    // A repeated --send adds a frame instead of replacing the last one, and the order is kept.
    ASSERT_EQ(o.sends.size(), 2u);
    EXPECT_EQ(o.sends[0], (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x5E, 0x10, 0x00,
                                                     0x01, 0x08, 0x06}));
    // The same bytes without separators and in mixed case: 0A and 0b become 10 and 11.
    EXPECT_EQ(o.sends[1], (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(o.reads, 4u);
    EXPECT_EQ(o.readSize, 64u);
    EXPECT_EQ(o.processors, 3u);
    // The text 4.0 is split at the point into major 4 and minor 0.
    EXPECT_EQ(o.ntMajor, 4u);
    EXPECT_EQ(o.ntMinor, 0u);
}

// Most rows check that the message names the option at fault; some also pin its wording. Several
// values sit at a limit: a read of 13 bytes is one short of a header, and 0x100000000 is 2^32,
// which needs a 33rd bit.
TEST(CommandLine, ABadOptionOrValueExitsWithTwoAndSaysWhatIsWrong) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        const char* says;  // part of the message
    } rows[] = {
        {"unknown option", {"--bogus"}, "--bogus"},
        {"seed not a number", {"--seed", "many"}, "--seed"},
        {"negative seed", {"--seed", "-1"}, "--seed"},
        {"frames out of range", {"--frames", "1000001"}, "--frames"},
        {"no reads", {"--reads", "0"}, "--reads"},
        {"read shorter than the header", {"--read-size", "13"}, "--read-size"},
        {"too many processors", {"--processors", "65"}, "--processors"},
        {"unknown filter name", {"--filter", "sideways"}, "--filter: not a packet filter"},
        {"filter with an empty name", {"--filter", "directed,,broadcast"}, "--filter"},
        {"filter past 32 bits", {"--filter", "0x100000000"}, "--filter"},
        {"station of five bytes", {"--station", "02:00:00:00:00"}, "--station: not six hex bytes"},
        {"group address as station", {"--station", "01:00:5e:00:00:01"}, "unicast"},
        {"frame with a non-hex digit", {"--send", "ff:0g"}, "--send"},
        {"frame with an odd digit", {"--send", "fff"}, "--send"},
        {"frame with a separator first", {"--send", ":ff"}, "--send"},
        {"frame with a separator last", {"--send", "ff:"}, "--send"},
        {"frame with two separators in a row", {"--send", "ff::ee"}, "--send"},
        {"version without minor", {"--nt-version", "5"}, "--nt-version"},
        {"version with trailing text", {"--nt-version", "5.1x"}, "--nt-version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Parsed parsed = Parse(row.arguments);
        // Guards the dereference below; if a bad value were accepted, the test would end at that
        // row, named by the trace.
        ASSERT_TRUE(parsed.exit.has_value());
        EXPECT_EQ(*parsed.exit, 2);
        EXPECT_NE(parsed.err.find(row.says), std::string::npos) << parsed.err;
    }
}

TEST(CommandLine, PacketFiltersAreNumbersOrNames) {
    // A number is decimal, or hex after 0x; names are NDIS's packet types.
    struct Row {
        const char* text;
        // No value means the text is refused. That has to differ from 0, which is a valid filter.
        std::optional<std::uint32_t> filter;
    } rows[] = {
        {"32", 32},
        {"0x20", 0x20},
        {"0X9", 9},
        {"010", 10},
        {"0", 0},
        {"4294967295", 0xFFFFFFFFu},
        {"promiscuous", 0x20},
        {"directed,multicast,all-multicast,broadcast", 0x0F},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"12abc", std::nullopt},
        {"4294967296", std::nullopt},
        {"directed,", std::nullopt},
        {"Directed", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // A leading zero does not mean octal, so 010 is 10. Names are case-sensitive, and a
        // trailing comma counts as an empty name.
        EXPECT_EQ(tools::ParsePacketFilter(row.text), row.filter);
    }
}

// A separator may be left out, as in 0102:03, but where one stands it must have a whole byte on
// both sides. A blank is not a separator.
TEST(CommandLine, FramesAreHexBytesWithOptionalSeparatorsBetweenThem) {
    struct Row {
        const char* text;
        std::optional<std::vector<std::uint8_t>> bytes;
    } rows[] = {
        {"ff", std::vector<std::uint8_t>{0xFF}},
        {"0a0B", std::vector<std::uint8_t>{0x0A, 0x0B}},
        {"01:02-03.04", std::vector<std::uint8_t>{1, 2, 3, 4}},
        {"0102:03", std::vector<std::uint8_t>{1, 2, 3}},
        {"", std::nullopt},
        {"f", std::nullopt},
        {"ff:f", std::nullopt},
        {"ff ee", std::nullopt},
        {"ff:", std::nullopt},
        {":ff", std::nullopt},
        {"ff--ee", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(tools::ParseHexFrame(row.text), row.bytes);
    }
    // Two digits make a byte, so 131070 digits give 65535 bytes, the longest frame accepted; one
    // byte more is refused.
    EXPECT_EQ(tools::ParseHexFrame(std::string(2 * 65535, 'a'))->size(), 65535u);
    EXPECT_FALSE(tools::ParseHexFrame(std::string(2 * 65536, 'a')).has_value());
}

}  // namespace
}  // namespace vesk::tool_test

// Strict parsing of what a command line gives: whole texts only, nothing wrapped, nothing rounded
// to "unlimited" or "flat out".
#include "shared/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::shared {
namespace {

TEST(Numbers, CountsAreDigitsWithinTheirRange) {
    struct Row {
        const char* text;
        std::optional<std::uint64_t> value;  // empty: refused
    };
    // The refused rows are what a lax parser (strtoull, a stream) would take: a sign, which
    // wraps -1 to the largest count; a value one past 2^64 - 1, which saturates; blanks; junk.
    const Row rows[] = {
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"007", 7},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1e3", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = ParseCount(row.text);
        EXPECT_EQ(parsed.value, row.value);
        EXPECT_EQ(parsed.error.empty(), row.value.has_value()) << parsed.error;
        if (!row.value) {
            EXPECT_NE(parsed.error.find(std::string("\"") + row.text + "\""), std::string::npos);
        }
    }
    EXPECT_FALSE(ParseUnsigned("256", 1, 255));
    EXPECT_FALSE(ParseUnsigned("0", 1, 255));
    EXPECT_EQ(*ParseUnsigned("255", 1, 255), 255u);
}

TEST(Numbers, RatesAreFinitePositiveAndWithinTheRange) {
    struct Row {
        const char* text;
        double value;  // NaN: refused
    };
    const double refused = std::nan("");
    const Row rows[] = {
        {"1000", 1000},
        {"0.5", 0.5},
        {"2.5e3", 2500},
        {"0.001", 0.001},
        {"1e8", 1e8},
        {"nan", refused},
        {"NaN", refused},
        {"inf", refused},
        {"1e-300", refused},  // a frame every 1e300 s: its interval overflows any clock
        {"1e-400", refused},  // below the smallest double
        {"1e400", refused},
        {"0", refused},
        {"-5", refused},
        {"+5", refused},
        {"1e9", refused},
        {"5 pps", refused},
        {"", refused},
        {".", refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = ParseRate(row.text, kLowestRate, kHighestRate);
        if (std::isnan(row.value)) {
            EXPECT_FALSE(parsed) << *parsed;
            EXPECT_FALSE(parsed.error.empty());
        } else {
            ASSERT_TRUE(parsed) << parsed.error;
            EXPECT_DOUBLE_EQ(*parsed, row.value);
        }
    }
}

TEST(Numbers, SnapshotLengthsAndBytes) {
    EXPECT_EQ(*ParseSnapshotLength("0"), 0u);  // the default
    EXPECT_EQ(*ParseSnapshotLength("60"), 60u);
    EXPECT_EQ(*ParseSnapshotLength("262144"), kLargestSnapshot);
    for (const char* bad : {"262145", "-1", "60k", ""}) EXPECT_FALSE(ParseSnapshotLength(bad)) << bad;

    EXPECT_EQ(*ParseHexBytes("ff:00-1a.B2"), (std::vector<std::uint8_t>{0xff, 0x00, 0x1a, 0xb2}));
    for (const char* bad : {"", "f", "ff:", ":ff", "ff::00", "fg", "ff 00"}) EXPECT_FALSE(ParseHexBytes(bad)) << bad;
    EXPECT_TRUE(ParseHexBytes(std::string(2 * kLongestHexFrame, 'a')));
    EXPECT_FALSE(ParseHexBytes(std::string(2 * kLongestHexFrame + 2, 'a')));

    EXPECT_EQ(*ParseMacAddress("02:00:5e:10:00:01"), (std::array<std::uint8_t, 6>{2, 0, 0x5e, 0x10, 0, 1}));
    EXPECT_FALSE(ParseMacAddress("02:00:5e:10:00"));

    EXPECT_EQ(*ParsePacketFilter("directed,broadcast"), 0x09u);
    EXPECT_EQ(*ParsePacketFilter("0x20"), 0x20u);
    EXPECT_EQ(*ParsePacketFilter("010"), 10u);  // decimal, not octal
    for (const char* bad : {"", "directed,", "0x", "4294967296", "-1", "all"}) EXPECT_FALSE(ParsePacketFilter(bad)) << bad;
}

}  // namespace
}  // namespace vesk::shared

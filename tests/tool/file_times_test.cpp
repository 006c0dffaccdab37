// The file's own times for a capture from a file: each frame a read brings is found among the
// frames indicated, in order, passing over those never delivered, and nothing is lost when a
// frame is found in none.
#include "vesk/file_times.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(std::uint8_t tag, std::size_t length = 60) {
    Bytes frame(length, tag);
    frame[0] = 0x02;
    return frame;
}

TEST(FileTimes, EachFrameTakenGetsItsOwnRecordPassingOverThoseNeverDelivered) {
    struct Step {
        bool indicate;            // true: Indicated(frame, nanoseconds, length); false: Take(frame)
        Bytes frame;
        std::int64_t nanoseconds;  // Indicated: the record's; Take: the one expected, -1 for none
        std::uint32_t length;      // Indicated: the record's; Take: the one expected
    };
    struct Row {
        const char* name;
        std::size_t entries;
        std::vector<Step> steps;
    };
    const Bytes a = Frame(1), b = Frame(2), c = Frame(3), cut = Frame(4, 60), longer = Frame(4, 61);
    const Row rows[] = {
        {"in order", 8, {{true, a, 10, 60}, {true, b, 20, 60}, {false, a, 10, 60}, {false, b, 20, 60}}},
        {"a refused frame is passed over, and does not stay",
         8,
         {{true, a, 10, 60},
          {true, b, 20, 60},
          {true, c, 30, 60},
          {false, c, 30, 60},
          {false, b, -1, 0},
          {false, a, -1, 0},
          {false, c, -1, 0}}},
        {"the same bytes twice: each its own time",
         8,
         {{true, a, 10, 60}, {true, b, 20, 60}, {true, a, 30, 60}, {false, a, 10, 60}, {false, a, 30, 60}, {false, b, -1, 0}}},
        {"a frame found in none takes nothing away",
         8,
         {{true, a, 10, 60}, {false, c, -1, 0}, {false, a, 10, 60}}},
        {"the same first bytes, another length", 8, {{true, cut, 10, 1000}, {false, longer, -1, 0}, {false, cut, 10, 1000}}},
        {"a time before 1970 and one out of order",
         8,
         {{true, a, -1'500'000'000, 60}, {true, b, 5, 60}, {false, a, -1'500'000'000, 60}, {false, b, 5, 60}}},
        {"past its room the oldest is forgotten",
         2,
         {{true, a, 10, 60}, {true, b, 20, 60}, {true, c, 30, 60}, {false, a, -1, 0}, {false, b, 20, 60}, {false, c, 30, 60}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FileTimes times(row.entries);
        for (std::size_t s = 0; s < row.steps.size(); ++s) {
            const Step& step = row.steps[s];
            if (step.indicate) {
                times.Indicated(step.frame, step.nanoseconds, step.length);
                continue;
            }
            const auto found = times.Take(step.frame);
            if (step.nanoseconds < 0 && step.length == 0) {
                EXPECT_FALSE(found.has_value()) << "step " << s;
                continue;
            }
            ASSERT_TRUE(found.has_value()) << "step " << s;
            const std::int64_t at = static_cast<std::int64_t>(found->at.tv_sec) * 1'000'000'000 + found->at.tv_nsec;
            EXPECT_EQ(at, step.nanoseconds) << "step " << s;
            EXPECT_GE(found->at.tv_nsec, 0) << "step " << s;
            EXPECT_LT(found->at.tv_nsec, 1'000'000'000) << "step " << s;
            EXPECT_EQ(found->length, step.length) << "step " << s;
        }
    }
}

}  // namespace
}  // namespace vesk::tools

// The stand-in's 32-bit build has the platform's records byte for byte: every size and offset that
// the target's layout check compares (target/layout/fields.h) is, in this build too, the value the
// cross compiler's DDK headers give (generated at build time by target/layout/platform_values.py).
// target/layout/our_layout.cpp, linked in, holds this build's values and the checks of the records
// the oracle cannot give.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

extern "C" const unsigned long vesk_layout[];

namespace {

#define SIZE(Type) "sizeof(" #Type ")",
#define FIELD(Type, Field) "offsetof(" #Type ", " #Field ")",
constexpr const char* kNames[] = {
#include "fields.h"
};
#undef SIZE
#undef FIELD

constexpr unsigned long kPlatform[] = {
#include "platform_layout.inc"
};

TEST(Layout, EverySizeAndOffsetOfThe32BitBuildIsThePlatforms) {
    ASSERT_EQ(std::size(kNames), std::size(kPlatform)) << "fields.h and the oracle's values disagree in length";
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        EXPECT_EQ(vesk_layout[i], kPlatform[i]) << kNames[i];
    }
}

}  // namespace

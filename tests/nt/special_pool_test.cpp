// Special pool: a block's end against a no-access page, the slack around it checked at the free,
// and a fault in a block's pages (past its end, or after its free) named with its tag and site.
#include "nt/core/special_pool.hpp"

#include "nt/core/machine.hpp"
#include "nt/core/pool.hpp"
#include "support.hpp"

#include <ntddk.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

using vesk::nt::verifier::Capture;
using vesk::nt::testing::Rules;
namespace pool = vesk::nt::pool;

constexpr ULONG kDriverTag = vesk::nt::testing::PoolTag("Ddk ");

vesk::nt::MachineOptions SpecialPool() {
    vesk::nt::MachineOptions options;
    options.specialPool = true;
    return options;
}

TEST(SpecialPool, ABlockEndsAtAlignedSlackBeforeANoAccessPage) {
    vesk::nt::Machine machine(SpecialPool());
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 13, kDriverTag));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % (2 * sizeof(void*)), 0u);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(block[i], pool::kNewFill);
    // The slack runs from the end to the next alignment, where the guard page starts.
    const std::size_t slack = (2 * sizeof(void*)) - 13 % (2 * sizeof(void*));
    for (std::size_t i = 13; i < 13 + slack; ++i) EXPECT_EQ(block[i], pool::special::kSlackFill);
    EXPECT_EQ((reinterpret_cast<ULONG_PTR>(block) + 13 + slack) % 4096, 0u);
    EXPECT_EQ(pool::OutstandingBlocks(kDriverTag), 1u);
    Capture capture;
    ExFreePoolWithTag(block, kDriverTag);
    EXPECT_TRUE(capture.Violations().empty());
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
}

TEST(SpecialPool, AWriteIntoTheSlackIsReportedAtTheFreeWithTagAndSite) {
    vesk::nt::Machine machine(SpecialPool());
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 13, kDriverTag));
    ASSERT_NE(block, nullptr);
    block[13] = 0;  // one byte past the end, still on the block's page
    Capture capture;
    ExFreePoolWithTag(block, kDriverTag);
    ASSERT_EQ(Rules(capture), std::vector<std::string>{"pool.special-overrun"});
    const std::string detail = capture.Violations()[0].detail;
    EXPECT_NE(detail.find("13 byte(s)"), std::string::npos) << detail;
    EXPECT_NE(detail.find("tag 'Ddk '"), std::string::npos) << detail;
    EXPECT_NE(detail.find("allocated at 0x"), std::string::npos) << detail;
}

void NameSite(const void*, char* out, std::size_t length) { std::snprintf(out, length, "image+0x1234"); }

TEST(SpecialPoolDeathTest, AnAccessPastTheBlockFaultsAtOnceAndNamesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vesk::nt::Machine machine(SpecialPool());
            pool::special::SetSiteDescriber(&NameSite);
            auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kDriverTag));
            block[32] = 1;
        },
        "pool.special-overrun: access to 0x[0-9a-f]+, 0 byte\\(s\\) past the end of a block of 32 byte\\(s\\).*"
        "tag 'Ddk ', allocated at image\\+0x1234");
}

TEST(SpecialPoolDeathTest, AnAccessAfterTheFreeFaultsAtOnceAndNamesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            vesk::nt::Machine machine(SpecialPool());
            auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kDriverTag));
            ExFreePoolWithTag(const_cast<unsigned char*>(block), kDriverTag);
            (void)block[8];
        },
        "pool.special-use-after-free: access to 0x[0-9a-f]+, 8 byte\\(s\\) into a freed block of 64 byte\\(s\\), "
        "tag 'Ddk '");
}

TEST(SpecialPool, TeardownReportsABlockLeftAndReleasesItsPages) {
    {
        vesk::nt::Machine machine(SpecialPool());
        ExAllocatePoolWithTag(NonPagedPool, 528, kDriverTag);
        Capture capture;
        machine.CheckTeardown();
        EXPECT_EQ(Rules(capture), std::vector<std::string>{"teardown.pool"});
    }
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
    EXPECT_FALSE(pool::special::Enabled());
}

}  // namespace

// Pool: fill and poison patterns, per-tag counts, the teardown leak report and the rules a free
// must keep.
#include "nt/core/pool.hpp"

#include "nt/core/machine.hpp"
#include "support.hpp"

#include <ntddk.h>

#include <algorithm>

namespace {

using vesk::nt::verifier::Capture;
using vesk::nt::testing::ResetThread;
using vesk::nt::testing::Rules;
namespace pool = vesk::nt::pool;

// Checks what a new pool block contains, how blocks are counted by tag, which rule each bad call
// reports and what teardown does with leftovers. The counts cover blocks from all tests in the
// process, so each test has to end with none outstanding. Faulty routines therefore finish with a
// proper free of whatever their bad call left allocated, and the table loop checks for zero after
// each row.
constexpr ULONG kDriverTag = vesk::nt::testing::PoolTag("Ddk ");
constexpr ULONG kOtherTag = vesk::nt::testing::PoolTag("Othr");

// Reads the block as unsigned bytes, so values above 127 compare correctly. An empty range counts
// as a match.
bool AllBytesAre(const void* block, SIZE_T size, unsigned char value) {
    auto* bytes = static_cast<const unsigned char*>(block);
    return std::all_of(bytes, bytes + size, [value](unsigned char b) { return b == value; });
}

TEST(Pool, NewBlocksAreFilledAndCountedByTag) {
    void* first = ExAllocatePoolWithTag(NonPagedPool, 528, kDriverTag);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 16, kDriverTag);
    void* other = ExAllocatePoolWithTag(PagedPool, 3, kOtherTag);
    ASSERT_TRUE(first && second && other);
    EXPECT_TRUE(AllBytesAre(first, 528, pool::kNewFill));
    // A size of 3 shows that the fill also reaches the end of a block that is no whole number of
    // words.
    EXPECT_TRUE(AllBytesAre(other, 3, pool::kNewFill));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(first) % 8, 0u);

    EXPECT_EQ(pool::OutstandingBlocks(kDriverTag), 2u);
    EXPECT_EQ(pool::OutstandingBlocks(kOtherTag), 1u);
    EXPECT_EQ(pool::OutstandingBlocks(), 3u);
    std::vector<pool::TagUsage> usage = pool::Outstanding();
    ASSERT_EQ(usage.size(), 2u);
    // Searched by tag, so the test does not depend on the order of the entries.
    auto driver = std::find_if(usage.begin(), usage.end(), [](auto& u) { return u.tag == kDriverTag; });
    ASSERT_NE(driver, usage.end());
    EXPECT_EQ(driver->blocks, 2u);
    // 528 + 16: the sizes asked for, without header or rounding.
    EXPECT_EQ(driver->bytes, 544u);
    EXPECT_EQ(pool::TagText(kDriverTag), "Ddk ");

    ExFreePoolWithTag(first, kDriverTag);
    ExFreePool(second);
    ExFreePool(other);
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
    EXPECT_TRUE(pool::Outstanding().empty());
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PoolDeathTest, FreedBlocksAreReallyFreed) {
    // volatile keeps the compiler from dropping the read below, whose value is not used.
    auto* block = static_cast<volatile unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kDriverTag));
    ExFreePool(const_cast<unsigned char*>(block));
    EXPECT_DEATH((void)block[0], "heap-use-after-free");
}
#endif

struct Row {
    const char* name;
    void (*routine)();
    std::vector<std::string> rules;
};

const Row kFaultyRoutines[] = {
    {"double free",
     [] {
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
         ExFreePool(block);
         ExFreePool(block);
     },
     {"pool.double-free"}},
    {"free of memory that is no pool block",
     [] {
         static int notPool;
         ExFreePool(&notPool);
     },
     {"pool.bad-free"}},
    {"free of NULL", [] { ExFreePool(nullptr); }, {"pool.bad-free"}},
    {"free with another tag",
     [] {
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
         ExFreePoolWithTag(block, kOtherTag);
         // The mismatched free must leave the block allocated: this one has to succeed without a
         // second report and bring the count back to zero.
         ExFreePoolWithTag(block, kDriverTag);
     },
     {"pool.tag-mismatch"}},
    {"header overwritten by an underrun",
     [] {
         auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag));
         unsigned char saved[sizeof(ULONG_PTR)];
         // The word directly before the block belongs to its header. Zeroing it makes the free
         // refuse the block; the saved bytes are then put back so that the second free works and
         // nothing leaks.
         unsigned char* header = block - sizeof(saved);
         std::copy(header, header + sizeof(saved), saved);
         std::fill(header, header + sizeof(saved), 0);
         ExFreePool(block);
         std::copy(saved, saved + sizeof(saved), header);
         ExFreePool(block);
     },
     {"pool.bad-free"}},
    {"allocation above DISPATCH_LEVEL",
     [] {
         KIRQL old;
         KeRaiseIrql(HIGH_LEVEL, &old);
         void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
         KeLowerIrql(old);
         // Freed only after the IRQL is lowered, so the allocation is the one fault. The block
         // must have been handed out despite the report, since freeing NULL would add
         // pool.bad-free.
         ExFreePool(block);
     },
     {"irql.too-high"}},
    {"paged pool at DISPATCH_LEVEL, allocated and freed",
     [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         void* paged = ExAllocatePoolWithTag(PagedPool, 8, kDriverTag);
         void* nonPaged = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);  // allowed
         ExFreePool(nonPaged);                                                  // allowed
         // The free of paged pool is reported just as its allocation was, hence the same rule
         // twice; the non-paged pair between them adds nothing.
         ExFreePool(paged);
         KeLowerIrql(old);
     },
     {"irql.too-high", "irql.too-high"}},
};

TEST(Pool, EachFaultyRoutineBreaksExactlyItsRules) {
    for (const Row& row : kFaultyRoutines) {
        SCOPED_TRACE(row.name);
        {
            Capture capture;
            row.routine();
            EXPECT_EQ(Rules(capture), row.rules);
        }
        // Checked outside the capture, after the routine has cleaned up: a refused free must not
        // lose count of its block.
        EXPECT_EQ(pool::OutstandingBlocks(), 0u);
        ResetThread();
    }
}

TEST(Pool, TeardownReportsWhatIsLeftByTagAndFreesIt) {
    {
        vesk::nt::Machine machine({});
        ExAllocatePoolWithTag(NonPagedPool, 528, kDriverTag);
        ExAllocatePoolWithTag(NonPagedPool, 100, kOtherTag);
        void* freed = ExAllocatePoolWithTag(NonPagedPool, 8, kDriverTag);
        ExFreePool(freed);

        // Declared after the machine and so destroyed before it: reports made while the machine
        // itself ends do not reach this capture.
        Capture capture;
        machine.CheckTeardown();
        std::vector<vesk::nt::verifier::Violation> violations = capture.Violations();
        // Both tags share one violation. This is an ASSERT because the lines below index the first
        // element.
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].rule, "teardown.pool");
        // 528 bytes, not 536: the 8-byte block with the same tag was freed before the check.
        EXPECT_NE(violations[0].detail.find("'Ddk ' 1 block(s), 528 bytes"), std::string::npos)
            << violations[0].detail;
        EXPECT_NE(violations[0].detail.find("'Othr' 1 block(s), 100 bytes"), std::string::npos)
            << violations[0].detail;
    }
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
}

TEST(Pool, BlocksAreUsableFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(vesk::nt::sched::Spawn("allocator", [t] {
            for (int i = 0; i < 2000; ++i) {
                // Four threads make 8000 allocations in all. Each writes to its block, so a block
                // given to two threads at once would be a data race.
                auto* block = static_cast<int*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(int), kDriverTag));
                *block = t;
                ExFreePoolWithTag(block, kDriverTag);
            }
        }));
    }
    for (std::thread& thread : threads) {
        vesk::nt::sched::Join(thread);
    }
    EXPECT_EQ(pool::OutstandingBlocks(), 0u);
}

}  // namespace

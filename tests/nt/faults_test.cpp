// Fault injection: by count, by call site and by seeded probability, seen through the pool.
#include "nt/core/faults.hpp"

#include "support.hpp"

#include <ntddk.h>

#include <algorithm>
#include <stdexcept>

namespace {

namespace faults = vesk::nt::faults;
using faults::Site;

constexpr ULONG kTag = vesk::nt::testing::PoolTag("Fult");

// Two distinct places in "driver code" that allocate. The barrier keeps each call a real call
// (not a jump), so that it has a return address of its own.
[[gnu::noinline]] PVOID AllocateHere() {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    asm volatile("" ::: "memory");
    return block;
}
[[gnu::noinline]] PVOID AllocateThere() {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    asm volatile("" ::: "memory");
    return block;
}

// Allocates `count` times through `allocate`, frees what it got and says which calls failed.
std::vector<bool> Failures(PVOID (*allocate)(), int count) {
    std::vector<bool> failed;
    for (int i = 0; i < count; ++i) {
        PVOID block = allocate();
        failed.push_back(block == nullptr);
        if (block != nullptr) {
            ExFreePool(block);
        }
    }
    return failed;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        faults::Clear();
        faults::ResetSeen();
    }
    void TearDown() override { faults::Clear(); }
};

TEST_F(Faults, FailNthFailsExactlyThatCallOfItsKind) {
    faults::FailNth(Site::Pool, 3);
    EXPECT_FALSE(faults::ShouldFail(Site::Mdl, nullptr));  // another kind does not count
    EXPECT_EQ(Failures(&AllocateHere, 5), (std::vector<bool>{false, false, true, false, false}));
    EXPECT_EQ(faults::InjectedCount(), 1u);
}

TEST_F(Faults, CallSitesAreSeenInOrderAndEachCanBeFailedAlone) {
    Failures(&AllocateHere, 2);
    Failures(&AllocateThere, 1);
    std::vector<faults::CallSite> sites = faults::SeenCallSites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].site, Site::Pool);
    EXPECT_NE(sites[0].caller, sites[1].caller);

    faults::FailCallSite(sites[1], 2);
    EXPECT_EQ(Failures(&AllocateHere, 3), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(Failures(&AllocateThere, 3), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(faults::InjectedCount(), 1u);
}

TEST_F(Faults, ASiteAlreadySeenIsSeenAgainAfterTheListIsEmptiedAndCountedOnceAPlanIsSet) {
    Failures(&AllocateHere, 3);  // seen, and remembered by this thread
    ASSERT_EQ(faults::SeenCallSites().size(), 1u);
    faults::ResetSeen();
    Failures(&AllocateHere, 1);
    EXPECT_EQ(faults::SeenCallSites().size(), 1u);
    // A plan set after the site was remembered counts every call from then on.
    faults::FailNth(Site::Pool, 2);
    EXPECT_EQ(Failures(&AllocateHere, 3), (std::vector<bool>{false, true, false}));
}

TEST_F(Faults, SeededProbabilityRepeatsForTheSameSeed) {
    faults::FailWithProbability(42, 0.5);
    std::vector<bool> first = Failures(&AllocateHere, 64);
    faults::FailWithProbability(42, 0.5);
    EXPECT_EQ(Failures(&AllocateHere, 64), first);
    auto failures = static_cast<unsigned>(std::count(first.begin(), first.end(), true));
    EXPECT_EQ(faults::InjectedCount(), failures);
    EXPECT_GT(failures, 8u);
    EXPECT_LT(failures, 56u);

    faults::FailWithProbability(7, 0.0);
    EXPECT_EQ(Failures(&AllocateHere, 16), std::vector<bool>(16, false));
    faults::FailWithProbability(7, 1.0);
    EXPECT_EQ(Failures(&AllocateHere, 16), std::vector<bool>(16, true));
    faults::Clear();
    EXPECT_EQ(Failures(&AllocateHere, 4), std::vector<bool>(4, false));
}

TEST_F(Faults, PlansWithImpossibleValuesAreRefused) {
    EXPECT_THROW(faults::FailNth(Site::Pool, 0), std::invalid_argument);
    EXPECT_THROW(faults::FailNth(Site::Count, 1), std::invalid_argument);
    EXPECT_THROW(faults::FailWithProbability(1, 1.5), std::invalid_argument);
    EXPECT_THROW(faults::FailCallSite({Site::Pool, nullptr}, 0), std::invalid_argument);
}

}  // namespace

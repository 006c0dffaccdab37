// IRQL per thread: raising, lowering and the rules around them.
#include "nt/core/irql.hpp"

#include "support.hpp"

#include <ntddk.h>

namespace {

using vesk::nt::verifier::Capture;
using vesk::nt::testing::ResetThread;
using vesk::nt::testing::Rules;

// Checks that the simulated IRQL belongs to each thread and that wrong changes to it are reported
// by rule name. Most rules are covered by a table of faulty routines, each run under its own
// Capture and followed by ResetThread. The last test looks at the level itself, which a refused
// change must leave as it was.
TEST(Irql, ThreadsStartAtPassiveAndRaiseAndLowerOnTheirOwn) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);

    // Starts at a value the thread should not see, so a lambda that never stored its result would
    // fail the check.
    KIRQL seenByOther = HIGH_LEVEL;
    std::thread other = vesk::nt::sched::Spawn("other", [&] { seenByOther = KeGetCurrentIrql(); });
    vesk::nt::sched::Join(other);
    EXPECT_EQ(seenByOther, PASSIVE_LEVEL);

    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

struct Row {
    const char* name;
    void (*routine)();
    std::vector<std::string> rules;
};

const Row kFaultyRoutines[] = {
    {"raise to a lower level",
     [] {
         KIRQL old, ignored;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // The refused raise leaves DISPATCH_LEVEL in place, so the lowering after it is legal and
         // adds no second report.
         KeRaiseIrql(APC_LEVEL, &ignored);
         KeLowerIrql(old);
     },
     {"irql.raise-to-lower"}},
    {"raise past HIGH_LEVEL",
     [] {
         KIRQL old;
         KeRaiseIrql(HIGH_LEVEL + 1, &old);
     },
     {"irql.invalid-level"}},
    {"lower to a higher level", [] { KeLowerIrql(DISPATCH_LEVEL); }, {"irql.lower-to-higher"}},
    {"routine that needs PASSIVE_LEVEL called at DISPATCH_LEVEL",
     [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // Calls the check directly; the string only names the routine that is supposed to need
         // PASSIVE_LEVEL.
         vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
         KeLowerIrql(old);
     },
     {"irql.too-high"}},
};

TEST(Irql, EachFaultyRoutineBreaksExactlyItsRule) {
    for (const Row& row : kFaultyRoutines) {
        SCOPED_TRACE(row.name);
        Capture capture;
        row.routine();
        EXPECT_EQ(Rules(capture), row.rules);
        ResetThread();
    }
}

TEST(Irql, FailedRaiseOrLowerLeavesTheLevelAlone) {
    Capture capture;
    KIRQL old, ignored;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeRaiseIrql(PASSIVE_LEVEL, &ignored);
    // Even a refused raise stores the current level through its pointer.
    EXPECT_EQ(ignored, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(HIGH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    // One report for the refused raise and one for the refused lower; the last KeLowerIrql is
    // valid and adds none.
    EXPECT_EQ(capture.Count(), 2u);
}

}  // namespace

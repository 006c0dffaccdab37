// A sanitizer that stops a seeded run ends the process before the sweep can print anything; the
// run's failure line and replay command must still come out, naming the seed and strategy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_sweep.hpp"

namespace vesk::races {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Kept apart, so that the read after the free is the program's own fault and not the compiler's find.
[[gnu::noinline]] void Release(volatile int* block) { std::free(const_cast<int*>(block)); }
[[gnu::noinline]] int Peek(const volatile int* block) { return *block; }
#endif

TEST(SanitizerStop, AUseAfterFreeInASeededRunPrintsTheRunsSeedAndReplayCommand) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer (the x86 build)";
#else
    Scenario scenario;
    scenario.name = "use-after-free";
    scenario.body = [](races::Run& run) {
        // Some platform calls first, so that the run is well under way when it breaks.
        auto opened = run.Bench().OpenHandle();
        run.Check(opened.Ok(), "the open succeeds");
        auto* block = static_cast<volatile int*>(std::malloc(sizeof(int)));
        *block = 7;
        Release(block);
        (void)Peek(block);
    };
    SweepPlan plan;
    plan.firstSeed = 41;
    plan.seeds = 1;
    plan.strategies = {Strategy::Priority};
    const ChildReport child = SweepInChild(scenario, plan);

    EXPECT_FALSE(child.ranClean);
    EXPECT_NE(child.output.find("AddressSanitizer: heap-use-after-free"), std::string::npos) << child.output;
    ASSERT_TRUE(child.failure.has_value()) << child.output;
    EXPECT_EQ(child.failure->seed, 41u);
    EXPECT_EQ(child.failure->strategy, Strategy::Priority);
    EXPECT_GT(child.failure->step, 0u);
    EXPECT_EQ(child.failure->what, "stopped by the sanitizer report above");
    EXPECT_NE(child.output.find("vesk sweep: replay: " + ReplayCommand(41, Strategy::Priority)), std::string::npos)
        << child.output;
    // The line comes after the report, as the last words of the process.
    EXPECT_GT(child.output.rfind("vesk sweep: FAILED"), child.output.find("AddressSanitizer"));
#endif
}

}  // namespace
}  // namespace vesk::races

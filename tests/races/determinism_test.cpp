// The seeded scheduler's promise: a seed decides the whole schedule. The same seed gives the same
// trace of (thread, kind of point) at every step, whatever the heap looks like; another seed gives
// another one.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "scenarios.hpp"
#include "search.hpp"
#include "sweep.hpp"

namespace vesk::races {
namespace {

TEST(Determinism, OneSeedGivesOneScheduleAndAnotherSeedAnother) {
    struct Row {
        const char* name;
        Scenario scenario;
        Strategy strategy;
    };
    const Row rows[] = {
        {"many reads, random", ManyReadsCancelledScenario(), Strategy::Random},
        {"many reads, priority", ManyReadsCancelledScenario(), Strategy::Priority},
        {"close while busy, random", CloseWhileBusyScenario(), Strategy::Random},
        {"completion timing, priority", CompletionTimingScenario(), Strategy::Priority},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunOutcome first = RunScenario(row.scenario, 17, row.strategy);
        // Moves every later allocation to other addresses: nothing in the schedule may follow them.
        std::vector<std::unique_ptr<char[]>> shifted;
        for (unsigned i = 0; i < 61; ++i) shifted.push_back(std::make_unique<char[]>(24 + 53 * i));
        const RunOutcome again = RunScenario(row.scenario, 17, row.strategy);
        const RunOutcome other = RunScenario(row.scenario, 18, row.strategy);
        ASSERT_FALSE(first.failure.has_value()) << first.failure->what;
        EXPECT_GT(first.steps, 100u);
        EXPECT_EQ(again.steps, first.steps);
        EXPECT_EQ(again.trace, first.trace);
        EXPECT_EQ(again.marks, first.marks);
        EXPECT_NE(other.trace, first.trace);
    }
}

TEST(Determinism, ASystematicSearchOfASoundScenarioExploresTheSameSchedulesEveryTime) {
    SearchPlan plan;
    plan.bound = 1;
    const SearchResult first = Search(GateScenario(DriverGate()), plan);
    std::vector<std::unique_ptr<char[]>> shifted;
    for (unsigned i = 0; i < 61; ++i) shifted.push_back(std::make_unique<char[]>(24 + 53 * i));
    const SearchResult again = Search(GateScenario(DriverGate()), plan);
    ASSERT_FALSE(first.failure.has_value()) << first.failure->what;
    ASSERT_TRUE(first.stats.complete);
    EXPECT_TRUE(first.stats.divergence.empty()) << first.stats.divergence;
    EXPECT_GT(first.stats.schedules, 1u);
    EXPECT_EQ(again.stats.schedules, first.stats.schedules);
    EXPECT_EQ(again.stats.deepestStep, first.stats.deepestStep);
    EXPECT_EQ(again.stats.moved, first.stats.moved);
    EXPECT_EQ(again.stats.idleSpins, first.stats.idleSpins);
}

}  // namespace
}  // namespace vesk::races

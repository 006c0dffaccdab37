// The environment decides which runs a sweep makes; a replay must get exactly the run it names,
// and a value that cannot be read must stop the sweep rather than sweep something else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sweep.hpp"

namespace vesk::races {
namespace {

// Every variable PlanFromEnvironment reads belongs here; one left out would let the caller's shell
// change the results below. The positions also match those of the saved values.
constexpr const char* kVariables[] = {"VESK_SEEDS", "VESK_FIRST_SEED", "VESK_STRATEGY", "VESK_REPLAY_SEED"};

// Sets the sweep's variables for the life of the object and puts the old values back after.
class Environment {
public:
    // Everything is cleared before the given values are set, so a row that names one variable gets
    // the defaults for the rest.
    explicit Environment(const std::vector<std::pair<const char*, const char*>>& values) {
        for (const char* name : kVariables) {
            const char* old = std::getenv(name);
            // The old value is copied into a string because the pointer from getenv need not
            // survive the unsetenv that follows.
            saved_.push_back(old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : values) setenv(name, value, 1);
    }
    // A variable that was unset is removed again, not set to an empty text, which getenv would
    // report as present.
    ~Environment() {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                setenv(kVariables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

TEST(SweepPlan, TheEnvironmentPicksSeedsStrategiesAndReplaysAndRefusesWhatItCannotRead) {
    const std::vector<Strategy> both{Strategy::Random, Strategy::Priority};
    // For a refused row only the error is checked, so its last four fields are placeholders.
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        bool refused;
        std::uint64_t firstSeed;
        std::uint64_t seeds;
        std::vector<Strategy> strategies;
        bool replay;
    };
    // The replay row also sets VESK_SEEDS to show that the replay wins: one seed, not 2000. The
    // negative seed is paired with a strategy so that the number alone can be the reason for
    // refusal.
    const Row rows[] = {
        {"nothing set: the default seeds, both strategies", {}, false, 1, 50, both, false},
        {"CI's count", {{"VESK_SEEDS", "2000"}}, false, 1, 2000, both, false},
        {"a later stretch", {{"VESK_SEEDS", "10"}, {"VESK_FIRST_SEED", "501"}}, false, 501, 10, both, false},
        {"one strategy", {{"VESK_STRATEGY", "priority"}}, false, 1, 50, {Strategy::Priority}, false},
        {"both named", {{"VESK_STRATEGY", "both"}}, false, 1, 50, both, false},
        {"a replay: that seed alone",
         {{"VESK_REPLAY_SEED", "1234"}, {"VESK_STRATEGY", "random"}, {"VESK_SEEDS", "2000"}},
         false, 1234, 1, {Strategy::Random}, true},
        // Refused, with the reason in the error text.
        {"a replay needs its strategy", {{"VESK_REPLAY_SEED", "7"}}, true, 0, 0, {}, false},
        {"seeds not a number", {{"VESK_SEEDS", "many"}}, true, 0, 0, {}, false},
        {"no seeds at all", {{"VESK_SEEDS", "0"}}, true, 0, 0, {}, false},
        {"a trailing character", {{"VESK_FIRST_SEED", "12x"}}, true, 0, 0, {}, false},
        {"an unknown strategy", {{"VESK_STRATEGY", "fifo"}}, true, 0, 0, {}, false},
        {"a negative replay seed", {{"VESK_REPLAY_SEED", "-3"}, {"VESK_STRATEGY", "random"}}, true, 0, 0, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row and destroyed on every way out of the loop body, the continue
        // and a failed ASSERT_TRUE included, so no row sees another's variables.
        const Environment environment(row.environment);
        // The default of 50 differs from the plan's built-in 200, so a row expecting 50 proves
        // that the argument was used.
        const PlanOrError planned = PlanFromEnvironment(50);
        if (row.refused) {
            EXPECT_FALSE(planned.error.empty());
            continue;
        }
        ASSERT_TRUE(planned.error.empty()) << planned.error;
        EXPECT_EQ(planned.plan.firstSeed, row.firstSeed);
        EXPECT_EQ(planned.plan.seeds, row.seeds);
        EXPECT_EQ(planned.plan.strategies, row.strategies);
        EXPECT_EQ(planned.plan.replay, row.replay);
    }
}

}  // namespace
}  // namespace vesk::races

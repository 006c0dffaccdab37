/*
 * Runs one race scenario again and again, each time under a different schedule, until a run fails,
 * the schedules run out or a budget is spent. The environment is first turned into a plan, and the
 * plan into options for one exploration object. That object lives across all runs of a search:
 * each run takes its scheduling decisions from it, and advancing it afterwards selects the next
 * schedule. The outcome is printed as one report line and also returned, so that a test can judge
 * it in the same process or in a child.
 */
#include "search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vesk::races {
namespace {

namespace sched = nt::sched;

// The order of the tests decides the wording: a failure outranks everything else, and the last
// text is reached only when no other ending applies.
const char* Ending(const SearchResult& result) {
    if (result.failure) return "stopped at a failure";
    if (result.stats.complete) return "complete";
    if (result.cutByBudget) return "cut by the budget";
    if (!result.stats.divergence.empty()) return "stopped: a replay diverged";
    return "one schedule replayed";
}

}  // namespace

// Starts from the defaults and lets each variable that is set override one field. The first bad
// value ends the reading, so the plan is then only partly filled and the caller must look at the
// error before using it.
SearchPlanOrError SearchPlanFromEnvironment(unsigned defaultBound, unsigned defaultChoices) {
    SearchPlanOrError result;
    SearchPlan& plan = result.plan;
    plan.bound = defaultBound;
    plan.choices = defaultChoices;
    if (const char* text = std::getenv("VESK_BOUND")) {
        auto bound = Number(text);
        // The empty result is tested before it is dereferenced. 16 is accepted and 17 refused.
        if (!bound || *bound > 16) {
            result.error = std::string("VESK_BOUND must be a number from 0 to 16, not '") + text + "'";
            return result;
        }
        plan.bound = static_cast<unsigned>(*bound);
    }
    if (const char* text = std::getenv("VESK_CHOICES")) {
        auto choices = Number(text);
        // Tested ahead of the numeric check, which would otherwise get to refuse the word.
        if (std::string_view(text) == "all") {
            plan.choices = sched::kNoChoiceBound;
        } else if (!choices || *choices > 64) {
            result.error = std::string("VESK_CHOICES must be a number from 0 to 64 or 'all', not '") + text + "'";
            return result;
        } else {
            plan.choices = static_cast<unsigned>(*choices);
        }
    }
    if (const char* text = std::getenv("VESK_REDUCE")) {
        const std::string_view value(text);
        if (value != "on" && value != "off") {
            result.error = "VESK_REDUCE must be on or off, not '" + std::string(value) + "'";
            return result;
        }
        plan.reduce = value == "on";
    }
    if (const char* text = std::getenv("VESK_SEARCH_SECONDS")) {
        auto seconds = Number(text);
        // Zero is refused because a plan uses 0 for "no limit"; leaving the variable unset is how
        // to ask for that.
        if (!seconds || *seconds == 0) {
            result.error = std::string("VESK_SEARCH_SECONDS must be a positive number, not '") + text + "'";
            return result;
        }
        plan.seconds = static_cast<double>(*seconds);
    }
    if (const char* text = std::getenv("VESK_SEARCH_RUNS")) {
        auto runs = Number(text);
        if (!runs || *runs == 0) {
            result.error = std::string("VESK_SEARCH_RUNS must be a positive number, not '") + text + "'";
            return result;
        }
        plan.maxRuns = *runs;
    }
    if (const char* text = std::getenv("VESK_SCHEDULE")) {
        // Parsed only to find errors early; the plan keeps the text itself, which Search passes on
        // as the starting schedule.
        std::string error;
        (void)sched::ParseSchedule(text, error);
        if (!error.empty()) {
            result.error = std::string("VESK_SCHEDULE is malformed: ") + error;
            return result;
        }
        plan.replay = text;
    }
    return result;
}

SearchResult Search(const Scenario& scenario, const SearchPlan& plan) {
    sched::ExplorationOptions options;
    options.preemptionBound = plan.bound;
    options.choiceBound = plan.choices;
    // Moved preemptions only where every unlocked driver access is a switch point.
    options.reduce = plan.reduce && kReductionSound;
    // Follows the plan alone, so where kReductionSound is false this is the only reduction left
    // and the report says "idle-spins".
    options.leaveOutIdleSpinners = plan.reduce;
    if (plan.replay) {
        options.start = *plan.replay;
        options.replayOnly = true;
    }
    sched::Exploration exploration(options);
    SearchResult result;
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    for (;;) {
        const RunOutcome outcome = RunScenario(scenario, 0, Strategy::Systematic, &exploration);
        if (outcome.failure) {
            result.failure = outcome.failure;
            break;
        }
        if (!exploration.Advance()) break;
        // Budgets are looked at only between runs and only once another schedule is known to
        // remain. At least one run therefore takes place, a long run may overshoot the time, and a
        // search that has just exhausted its schedules is not marked as cut.
        if ((plan.maxRuns != 0 && exploration.Stats().schedules >= plan.maxRuns) ||
            (plan.seconds > 0 && elapsed() >= plan.seconds)) {
            result.cutByBudget = true;
            break;
        }
    }
    result.stats = exploration.Stats();
    result.seconds = elapsed();
    if (result.failure) std::fprintf(stderr, "%s\n", FailureText(scenario.name, *result.failure).c_str());
    if (!result.stats.divergence.empty()) {
        std::fprintf(stderr, "vesk search: %s: the schedule did not replay: %s\n", scenario.name.c_str(),
                     result.stats.divergence.c_str());
    }
    const sched::ExplorationStats& stats = result.stats;
    const std::string choices = plan.choices == sched::kNoChoiceBound ? "all" : std::to_string(plan.choices);
    const char* reduction = !plan.reduce ? "off" : options.reduce ? "idle-spins+moved" : "idle-spins";
    std::printf("vesk search: %s k=%u c=%s reduction=%s: %llu schedule(s), %s; deepest step %llu, deepest decision "
                "%llu; skipped: %llu moved, %llu idle spins, %llu over the bounds; %.1f s\n",
                scenario.name.c_str(), plan.bound, choices.c_str(), reduction,
                static_cast<unsigned long long>(stats.schedules), Ending(result),
                static_cast<unsigned long long>(stats.deepestStep),
                static_cast<unsigned long long>(stats.deepestDecision), static_cast<unsigned long long>(stats.moved),
                static_cast<unsigned long long>(stats.idleSpins), static_cast<unsigned long long>(stats.overBound),
                result.seconds);
    std::fflush(stdout);
    std::fflush(stderr);
    return result;
}

void ExpectSearchPasses(const Scenario& scenario, unsigned defaultBound, unsigned defaultChoices, double defaultSeconds) {
    SearchPlanOrError planned = SearchPlanFromEnvironment(defaultBound, defaultChoices);
    if (planned.plan.seconds == 0 && std::getenv("VESK_SEARCH_SECONDS") == nullptr) planned.plan.seconds = defaultSeconds;
    // Returns from this function on a bad variable, so a half-read plan is never searched.
    ASSERT_TRUE(planned.error.empty()) << planned.error;
    const SearchResult result = Search(scenario, planned.plan);
    if (result.failure) {
        ADD_FAILURE() << FailureText(scenario.name, *result.failure);
        // A failure ends the search early, so the completeness check below would only report it a
        // second time.
        return;
    }
    EXPECT_TRUE(result.stats.divergence.empty()) << "a schedule did not replay: " << result.stats.divergence;
    // A replay runs a single schedule and need not exhaust the bounds.
    if (!planned.plan.replay) {
        EXPECT_TRUE(result.stats.complete || result.cutByBudget)
            << scenario.name << ": the search neither finished nor was cut by a budget";
    }
}

ChildReport SearchInChild(const Scenario& scenario, const SearchPlan& plan) {
    // Only a failure makes the result false; a search that was cut or that diverged still counts
    // as passed here.
    return InChild([&] { return !Search(scenario, plan).failure; }, 0);
}

}  // namespace vesk::races

// Systematic search of a race scenario: every schedule with at most k preemptions and at most c
// adapter choices other than the first, depth first,
// each run under a fresh systematic scheduler and a fresh test bench, until a run fails, the bound
// is exhausted or a budget ends the search. A failing run prints the decisions that replay it.
//
// Environment (read by SearchPlanFromEnvironment):
//   VESK_BOUND            the preemption bound k (default: the test's own)
//   VESK_CHOICES          the choice bound c, or "all" (default: the test's own)
//   VESK_REDUCE           on or off (default on): idle spinners left out, and moved
//                         preemptions where kReductionSound
//   VESK_SEARCH_SECONDS   stop the search of a scenario after this many seconds (default: none)
//   VESK_SEARCH_RUNS      stop it after this many schedules (default: none)
//   VESK_SCHEDULE         run this one schedule only (as a failure prints it), with VESK_BOUND
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "child_sweep.hpp"
#include "nt/sched/systematic.hpp"
#include "sweep.hpp"

namespace vesk::races {

// Whether this build may move preemptions (the idle-spinner rule holds in every build). Moving
// reorders steps whose switch points name different objects, so every access the driver shares
// without a lock must be a point: the ThreadSanitizer build makes the driver's volatile flag
// accesses points; the others read and write those flags unseen inside the steps around them,
// where no reordering may move them.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kReductionSound = true;
#else
inline constexpr bool kReductionSound = false;
#endif

struct SearchPlan {
    unsigned bound = 1;
    unsigned choices = nt::sched::kNoChoiceBound;
    bool reduce = true;
    double seconds = 0;          // 0: no limit
    std::uint64_t maxRuns = 0;   // 0: no limit
    std::optional<std::string> replay;
};

struct SearchPlanOrError {
    SearchPlan plan;
    std::string error;  // empty when the plan is usable
};
SearchPlanOrError SearchPlanFromEnvironment(unsigned defaultBound, unsigned defaultChoices = nt::sched::kNoChoiceBound);

struct SearchResult {
    nt::sched::ExplorationStats stats;
    std::optional<Failure> failure;
    bool cutByBudget = false;  // stopped by VESK_SEARCH_SECONDS or VESK_SEARCH_RUNS
    double seconds = 0;        // wall time, for the printed report only
};

// Searches `scenario` as planned and prints one report line: schedules, complete or cut, the
// deepest step and decision, what the reduction skipped; and a failure with its replay line.
SearchResult Search(const Scenario& scenario, const SearchPlan& plan);

// The search as a test: the plan from the environment; fails with the failure and its replay
// line, or when the search neither finished nor was cut by a budget it was given. Without
// VESK_SEARCH_SECONDS the search stops after `defaultSeconds`.
void ExpectSearchPasses(const Scenario& scenario, unsigned defaultBound, unsigned defaultChoices, double defaultSeconds);

// Search(scenario, plan) in a forked child, for planted faults that stop the process.
ChildReport SearchInChild(const Scenario& scenario, const SearchPlan& plan);

}  // namespace vesk::races

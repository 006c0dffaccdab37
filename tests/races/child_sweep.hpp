// Sweeps in a child process, for the deliberate races: a failing run may end in a verifier report
// or a scheduler deadlock, both of which stop the process they happen in. The child's output is
// collected and its failure lines read back, so that a test can show that a sweep finds a fault
// and that the printed seed replays it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sweep.hpp"

namespace vesk::races {

struct ChildReport {
    bool ranClean = false;           // the child ended normally with no failing run
    std::string output;              // everything it printed
    std::optional<Failure> failure;  // read from its last "vesk sweep: FAILED" line
    std::string stopReport;          // the verifier's rule or the scheduler's report, when one stopped it
};

// Runs `body` in a forked child and collects what it printed; the child fails when body is false.
ChildReport InChild(const std::function<bool()>& body, unsigned heapShift);

// Runs Sweep(scenario, plan) in a forked child. Before the sweep the child allocates `heapShift`
// blocks of assorted sizes and keeps them, so that its heap addresses differ from the parent's.
ChildReport SweepInChild(const Scenario& scenario, const SweepPlan& plan, unsigned heapShift = 0);

// Replays `failure` in a child the way its printed command does: VESK_REPLAY_SEED and
// VESK_STRATEGY set, the plan read from the environment, the heap shifted.
ChildReport ReplayInChild(const Scenario& scenario, const Failure& failure);

}  // namespace vesk::races

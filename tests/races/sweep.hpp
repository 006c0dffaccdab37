// Seed sweeps: a scenario runs once per seed and strategy, each time under a fresh seeded
// scheduler and a fresh test bench, and its checks decide whether that schedule was sound. The
// first failing run is printed with its seed, its strategy, the step at which the check failed and
// the command that replays exactly that run; a verifier report or a scheduler deadlock during a
// sweep prints the same lines before the process stops.
//
// Environment (read by PlanFromEnvironment):
//   VESK_SEEDS        seeds per scenario and strategy (default: the scenario's own, a few hundred)
//   VESK_FIRST_SEED   the first seed (default 1)
//   VESK_STRATEGY     random, priority or both (default both)
//   VESK_REPLAY_SEED  run this one seed only (with VESK_STRATEGY naming the strategy to replay)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "nt/sched/seeded_scheduler.hpp"
#include "testbench/bench.hpp"

namespace vesk::races {

using nt::sched::Strategy;

// Which runs a sweep makes.
struct SweepPlan {
    std::uint64_t firstSeed = 1;
    std::uint64_t seeds = 200;  // seeds from firstSeed on, each run once per strategy
    std::vector<Strategy> strategies{Strategy::Random, Strategy::Priority};
    bool replay = false;        // a replay of one run: rare paths are not required
};

// The plan the environment asks for; `defaultSeeds` when VESK_SEEDS is not set. A malformed
// variable is an error: the text says which and why.
struct PlanOrError {
    SweepPlan plan;
    std::string error;  // empty when the plan is usable
};
PlanOrError PlanFromEnvironment(std::uint64_t defaultSeeds);

// The whole of `text` as a decimal number; empty for no text, other characters or overflow.
std::optional<std::uint64_t> Number(const char* text);

// The first failing run of a sweep.
struct Failure {
    std::uint64_t seed = 0;
    Strategy strategy = Strategy::Random;
    std::uint64_t step = 0;  // the scheduler's step at which the first check failed
    std::string what;
    // Systematic runs: the decisions up to the failure (what a replay needs) and the bound.
    std::string schedule;
    unsigned bound = 0;
};

class Run;
struct Scenario;
struct RunOutcome;
// With an exploration the run is systematic: its schedule is the exploration's, the seed unused.
RunOutcome RunScenario(const Scenario& scenario, std::uint64_t seed, Strategy strategy,
                       nt::sched::Exploration* exploration);
RunOutcome RunScenario(const Scenario& scenario, std::uint64_t seed, Strategy strategy);

// A test thread in a run, joined through the scheduler when the object goes.
class Worker {
public:
    Worker(std::string name, std::function<void()> body);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void Join();

private:
    std::thread thread_;
};

// One run of a scenario: its bench, its scheduler, its checks and the rare paths it reached.
class Run {
public:
    Run(const Scenario& scenario, nt::sched::SeededScheduler& scheduler);

    testbench::Bench& Bench() { return *bench_; }
    nt::sched::SeededScheduler& Scheduler() { return scheduler_; }
    std::uint64_t Seed() const { return scheduler_.Seed(); }
    // A choice for the scenario, made by the seed: a value in [0, choices).
    unsigned Choose(unsigned choices) { return scheduler_.Choose(choices); }
    bool Chance(unsigned inEvery) { return Choose(inEvery) == 0; }

    // A check of the run. The first one that fails is the run's failure, with the step it failed at.
    bool Check(bool ok, std::string_view what);
    template <typename A, typename B>
    bool CheckEq(const A& actual, const B& expected, std::string_view what) {
        if (actual == expected) return true;
        return Check(false, std::string(what) + ": got " + Text(actual) + ", expected " + Text(expected));
    }
    // Marks a rare path as reached; the sweep says when a declared one never was.
    void Mark(std::string_view path);

    // A checker run at every step of the scheduler while the returned object lives (declare it
    // after what it looks at). It must not reach a switch point: plain reads only.
    class Watch {
    public:
        Watch(Run& run, std::function<void()> check);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        Run& run_;
    };

    bool Failed() const { return failure_.has_value(); }
    const std::optional<Failure>& FailureFound() const { return failure_; }
    const std::vector<std::string>& MarksReached() const { return reached_; }

private:
    friend RunOutcome RunScenario(const Scenario& scenario, std::uint64_t seed, Strategy strategy,
                                  nt::sched::Exploration* exploration);
    template <typename T>
    static std::string Text(const T& value) {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            return IntegerText(static_cast<long long>(value));
        } else {
            return std::string(value);
        }
    }
    static std::string IntegerText(long long value);
    void ObserveStep();

    const Scenario& scenario_;
    nt::sched::SeededScheduler& scheduler_;
    nt::sched::Exploration* exploration_ = nullptr;  // systematic runs
    testbench::Bench* bench_ = nullptr;
    std::function<void()> watch_;
    std::optional<Failure> failure_;
    std::vector<std::string> reached_;
};

struct Scenario {
    std::string name;                 // for the output; the replay command names the running test
    testbench::BenchOptions bench;    // the bench each run gets
    // Seed, strategy and the hooks are the sweep's to set. expectedSteps should be near the steps a
    // run takes (the sweep prints them), so that the priority strategy's change points fall inside.
    nt::sched::SeededOptions tuning;
    std::vector<std::string> marks;   // rare paths a full sweep must reach at least once
    std::vector<std::string> seldom;  // paths so rare that a sweep only says when it missed them
    std::function<void(Run&)> body;   // the run: its own checks at the end, watches throughout
};

struct SweepResult {
    std::uint64_t runs = 0;
    std::uint64_t steps = 0;  // over all runs
    std::optional<Failure> failure;
    std::map<std::string, std::uint64_t> marks;  // runs that reached each declared mark
    std::vector<std::string> marksMissed;        // required marks no run reached
    std::vector<std::string> seldomMissed;       // seldom marks no run reached
    double seconds = 0;                           // wall time, for the printed summary only
};

// One run of a scenario with one seed and strategy.
struct RunOutcome {
    std::optional<Failure> failure;
    std::uint64_t steps = 0;
    std::uint64_t trace = 0;  // the scheduler's trace hash at the end of the run
    std::vector<std::string> marks;
};

// Runs the plan until the first failing run, printing that run's failure and replay command.
SweepResult Sweep(const Scenario& scenario, const SweepPlan& plan);

// The command that replays one run of the test that is running now.
std::string ReplayCommand(std::uint64_t seed, Strategy strategy);
std::string ReplayCommand(const Failure& failure);
// "vesk sweep: FAILED ..." and the replay line, as printed for a failure.
std::string FailureText(const std::string& scenario, const Failure& failure);

// The sweep of a scenario as a test: the plan from the environment; fails the running test with
// the failure (and its replay command), or with the rare paths that a full sweep never reached.
void ExpectSweepPasses(const Scenario& scenario, std::uint64_t defaultSeeds);

}  // namespace vesk::races

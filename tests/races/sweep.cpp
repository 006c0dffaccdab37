/*
 * Runs a scenario under one seed and strategy after another and turns the first failed check into
 * text that ends with a command repeating that run. A plan read from the environment picks the
 * seeds, and the sweep loop hands each pair to one run, which builds a scheduler, the run's state
 * and a bench in that order and tears them down in reverse. Hooks called from inside the scheduler
 * and the verifier find the current run through local pointers, so these are set once the objects
 * exist and cleared before they go. Rare paths are counted per run and judged only after the loop.
 */
#include "sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "nt/core/verifier.hpp"
#include "nt/sched/replay_line.hpp"

namespace vesk::races {
namespace {

namespace sched = nt::sched;

// Below this many runs a sweep cannot be expected to reach every rare path: missing ones are
// only printed.
constexpr std::uint64_t kRunsThatMustReachEveryMark = 200;

// readlink writes no terminator, so the size passed keeps one byte back: at most 4095 bytes are
// read and path[length] stays inside the array.
std::string ExecutablePath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return "test_races";
    path[length] = '\0';
    return path;
}

// Outside a running test there is no test info; the filter "*" then matches every test, so the
// command can still be run.
std::string CurrentTestName() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "*";
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

// from_chars takes no leading space or sign for an unsigned value, so "-3" is an error at once.
// "12x" parses as 12 but stops before the end, which the second test catches. Zero is accepted
// here; a caller that needs a positive number checks for it.
std::optional<std::uint64_t> Number(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || at != end) return std::nullopt;
    return value;
}

// The replay seed is read last because it overrides the seed count and first seed and depends on
// the strategies already chosen. On an error the plan may be half filled, so callers must look at
// the error first.
PlanOrError PlanFromEnvironment(std::uint64_t defaultSeeds) {
    PlanOrError result;
    SweepPlan& plan = result.plan;
    plan.seeds = defaultSeeds;
    if (const char* text = std::getenv("VESK_SEEDS")) {
        auto seeds = Number(text);
        if (!seeds || *seeds == 0) {
            result.error = std::string("VESK_SEEDS must be a positive number, not '") + text + "'";
            return result;
        }
        plan.seeds = *seeds;
    }
    if (const char* text = std::getenv("VESK_FIRST_SEED")) {
        auto first = Number(text);
        if (!first) {
            result.error = std::string("VESK_FIRST_SEED must be a number, not '") + text + "'";
            return result;
        }
        plan.firstSeed = *first;
    }
    if (const char* text = std::getenv("VESK_STRATEGY")) {
        const std::string_view name(text);
        if (name == "random") {
            plan.strategies = {Strategy::Random};
        } else if (name == "priority") {
            plan.strategies = {Strategy::Priority};
        } else if (name != "both") {
            // "both" needs no branch of its own: the plan starts with the two strategies.
            result.error = "VESK_STRATEGY must be random, priority or both, not '" + std::string(name) + "'";
            return result;
        }
    }
    if (const char* text = std::getenv("VESK_REPLAY_SEED")) {
        auto seed = Number(text);
        if (!seed) {
            result.error = std::string("VESK_REPLAY_SEED must be a number, not '") + text + "'";
            return result;
        }
        // A replay is one run, and a seed gives a different schedule under each strategy. The plan
        // holds a single strategy only if random or priority was named.
        if (plan.strategies.size() != 1) {
            result.error = "VESK_REPLAY_SEED needs VESK_STRATEGY=random or VESK_STRATEGY=priority";
            return result;
        }
        // With VESK_SEEDS=2000 and VESK_REPLAY_SEED=1234 the plan becomes first seed 1234, one
        // seed.
        plan.firstSeed = *seed;
        plan.seeds = 1;
        plan.replay = true;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Workers and runs

Worker::Worker(std::string name, std::function<void()> body)
    : thread_(sched::Spawn(std::move(name), std::move(body))) {}

// A Worker in an inner block has finished by the closing brace, so whatever its body captures by
// reference must be declared before it.
Worker::~Worker() { Join(); }

void Worker::Join() {
    if (thread_.joinable()) sched::Join(thread_);
}

// Only references are kept, so both arguments must outlive the run. The bench and the exploration
// are filled in later by RunScenario; Bench() must not be called before that.
Run::Run(const Scenario& scenario, sched::SeededScheduler& scheduler) : scenario_(scenario), scheduler_(scheduler) {}

// Later failures are ignored, since they may only follow from the first. A failed check does not
// stop the scenario's body: code that cannot go on must test the returned value.
bool Run::Check(bool ok, std::string_view what) {
    if (!ok && !failure_) {
        failure_ = Failure{scheduler_.Seed(), scheduler_.StrategyInUse(), scheduler_.Steps(), std::string(what)};
        if (exploration_ != nullptr) {
            failure_->schedule = exploration_->Schedule();
            failure_->bound = exploration_->Options().preemptionBound;
        }
    }
    return ok;
}

// The unsigned cast shows a negative value in two's complement: the 32-bit status 0xC0000001
// arrives sign-extended and prints as -1073741823 (0xFFFFFFFFC0000001). The longest text is 41
// characters and a terminator, which fits.
std::string Run::IntegerText(long long value) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld (0x%llX)", value, static_cast<unsigned long long>(value));
    return text;
}

// An undeclared name fails the run because the sweep reports on declared paths; a misspelled mark
// would otherwise look like a path that is never reached.
void Run::Mark(std::string_view path) {
    const auto declared = [path](const std::vector<std::string>& marks) {
        return std::find(marks.begin(), marks.end(), path) != marks.end();
    };
    if (!declared(scenario_.marks) && !declared(scenario_.seldom)) {
        Check(false, "marked a path the scenario does not declare: " + std::string(path));
        return;
    }
    // Each path is stored once per run, so the sweep's totals count runs, not hits.
    if (std::find(reached_.begin(), reached_.end(), path) == reached_.end()) reached_.emplace_back(path);
}

// There is one slot for a checker, so watches cannot be nested.
Run::Watch::Watch(Run& run, std::function<void()> check) : run_(run) {
    run_.Check(!run_.watch_, "a second watch while one is active");
    run_.watch_ = std::move(check);
    // The checker reads the whole state between steps: a systematic search reorders none of them.
    if (run_.exploration_ != nullptr) run_.exploration_->Observed(true);
}

Run::Watch::~Watch() {
    run_.watch_ = nullptr;
    if (run_.exploration_ != nullptr) run_.exploration_->Observed(false);
}

// The hook fires on steps with no watch too, and calling an empty std::function would throw.
void Run::ObserveStep() {
    if (watch_) watch_();
}

// ---------------------------------------------------------------------------------------------
// Sweeps

std::string ReplayCommand(std::uint64_t seed, Strategy strategy) {
    // The strategy is given along with the seed because PlanFromEnvironment refuses a replay
    // without it.
    return "VESK_REPLAY_SEED=" + std::to_string(seed) + " VESK_STRATEGY=" + sched::StrategyName(strategy) + " " +
           ExecutablePath() + " --gtest_filter=" + CurrentTestName();
}

// A systematic run is determined by its decisions and its bound, so these stand in place of the
// seed.
std::string ReplayCommand(const Failure& failure) {
    if (failure.strategy != Strategy::Systematic) return ReplayCommand(failure.seed, failure.strategy);
    return "VESK_SCHEDULE=" + failure.schedule + " VESK_BOUND=" + std::to_string(failure.bound) + " " +
           ExecutablePath() + " --gtest_filter=" + CurrentTestName();
}

namespace {

// The text of a failure of a seeded (not systematic) run, in two parts: before and after its step.
std::string FailureHead(const std::string& scenario, std::uint64_t seed, Strategy strategy) {
    // This stops at "step=" because the step is not known when the text is built. Head, step and
    // tail together must read as FailureText does for a seeded run: change them together.
    return "vesk sweep: FAILED scenario=" + scenario + " seed=" + std::to_string(seed) +
           " strategy=" + sched::StrategyName(strategy) + " step=";
}

std::string FailureTail(const std::string& what, std::uint64_t seed, Strategy strategy) {
    return ": " + what + "\nvesk sweep: replay: " + ReplayCommand(seed, strategy);
}

}  // namespace

std::string FailureText(const std::string& scenario, const Failure& failure) {
    std::string systematic;
    if (failure.strategy == Strategy::Systematic) {
        systematic = " bound=" + std::to_string(failure.bound) + " schedule=" + failure.schedule;
    }
    return "vesk sweep: FAILED scenario=" + scenario + " seed=" + std::to_string(failure.seed) +
           " strategy=" + sched::StrategyName(failure.strategy) + " step=" + std::to_string(failure.step) +
           systematic + ": " + failure.what + "\nvesk sweep: replay: " + ReplayCommand(failure);
}

// The outcome is copied out while the run and its scheduler still live, but after the bench has
// gone, so a check that fails during teardown still counts.
RunOutcome RunScenario(const Scenario& scenario, std::uint64_t seed, Strategy strategy,
                       sched::Exploration* exploration) {
    // A copy, so that this run's seed, strategy and hooks do not leak into the scenario's own
    // tuning.
    sched::SeededOptions options = scenario.tuning;
    options.seed = seed;
    options.strategy = strategy;
    options.exploration = exploration;
    Run* current = nullptr;
    sched::SeededScheduler* scheduler = nullptr;
    options.everyStep = [&current] {
        if (current != nullptr) current->ObserveStep();
    };
    // A report that stops the process (verifier, deadlock) names this run first, and the run's
    // first failed check if an earlier one failed: what followed it may be only its consequence.
    auto note = [&scenario, seed, strategy, exploration, &scheduler, &current] {
        // Both pointers are captured by reference and read when a report is made. Before the
        // scheduler exists, or after it has gone, the step is given as 0.
        if (current != nullptr && current->FailureFound()) return FailureText(scenario.name, *current->FailureFound());
        const std::uint64_t step = scheduler != nullptr ? scheduler->Steps() : 0;
        Failure stopped{seed, strategy, step, "stopped by the report above"};
        if (exploration != nullptr) {
            stopped.schedule = exploration->Schedule();
            stopped.bound = exploration->Options().preemptionBound;
        }
        return FailureText(scenario.name, stopped);
    };
    options.stopNote = note;
    // The verifier keeps this note beyond the scheduler's life, and the note refers to locals of
    // this function, so it is cleared before returning.
    nt::verifier::SetStopNote(note);

    RunOutcome outcome;
    if (exploration != nullptr) exploration->BeginRun();
    {
        sched::SeededRun seeded(options);
        scheduler = &seeded.Scheduler();
        // A sanitizer report stops the process past every note above: this line is written then.
        // A systematic run's schedule is known only as it goes, so only seeded runs get one.
        std::optional<sched::ReplayLine> replayLine;
        if (exploration == nullptr) {
            // Declared before the run and the bench, so it outlives both and covers the teardown
            // as well.
            replayLine.emplace(seeded.Scheduler(), FailureHead(scenario.name, seed, strategy),
                               FailureTail("stopped by the sanitizer report above", seed, strategy));
        }
        Run run(scenario, seeded.Scheduler());
        run.exploration_ = exploration;
        current = &run;
        {
            testbench::Bench bench(scenario.bench);
            run.bench_ = &bench;
            try {
                scenario.body(run);
            } catch (const std::exception& error) {
                // An exception becomes a failed check, so it is reported with its seed and replay
                // command like any other. If a check failed earlier, that one remains the failure.
                run.Check(false, std::string("the scenario threw: ") + error.what());
            }
            run.bench_ = nullptr;
        }  // teardown: anything left is a verifier report
        current = nullptr;
        outcome.failure = run.FailureFound();
        outcome.marks = run.MarksReached();
        outcome.steps = seeded.Scheduler().Steps();
        outcome.trace = seeded.Scheduler().TraceHash();
        scheduler = nullptr;
    }
    if (exploration != nullptr) exploration->EndRun(outcome.steps);
    nt::verifier::SetStopNote(nullptr);
    return outcome;
}

RunOutcome RunScenario(const Scenario& scenario, std::uint64_t seed, Strategy strategy) {
    return RunScenario(scenario, seed, strategy, nullptr);
}

SweepResult Sweep(const Scenario& scenario, const SweepPlan& plan) {
    SweepResult result;
    // Every declared path starts at zero, so one that is never reached still has an entry to be
    // found missing.
    for (const std::string& mark : scenario.marks) result.marks[mark] = 0;
    for (const std::string& mark : scenario.seldom) result.marks[mark] = 0;
    const auto started = std::chrono::steady_clock::now();
    // First seed 501 with 10 seeds covers 501 to 510, which is 20 runs with two strategies. A
    // failure leaves the inner loop by the break and the outer one by its condition.
    for (std::uint64_t seed = plan.firstSeed; seed < plan.firstSeed + plan.seeds && !result.failure; ++seed) {
        for (Strategy strategy : plan.strategies) {
            ++result.runs;
            const RunOutcome outcome = RunScenario(scenario, seed, strategy);
            result.steps += outcome.steps;
            for (const std::string& mark : outcome.marks) ++result.marks[mark];
            result.failure = outcome.failure;
            if (result.failure) break;
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& [mark, runs] : result.marks) {
        if (runs != 0) continue;
        const bool seldom = std::find(scenario.seldom.begin(), scenario.seldom.end(), mark) != scenario.seldom.end();
        (seldom ? result.seldomMissed : result.marksMissed).push_back(mark);
    }
    if (result.failure) {
        std::fprintf(stderr, "%s\n", FailureText(scenario.name, *result.failure).c_str());
    }
    // A plan without strategies makes no runs, hence the guards against dividing by zero.
    std::printf("vesk sweep: %s: %llu run(s), %.0f steps and %.2f ms per run\n", scenario.name.c_str(),
                static_cast<unsigned long long>(result.runs),
                result.runs != 0 ? static_cast<double>(result.steps) / static_cast<double>(result.runs) : 0.0,
                result.runs != 0 ? 1000.0 * result.seconds / static_cast<double>(result.runs) : 0.0);
    for (const auto& [mark, runs] : result.marks) {
        std::printf("vesk sweep:   %-48s reached in %llu run(s)\n", mark.c_str(),
                    static_cast<unsigned long long>(runs));
    }
    // Flushed now, so these lines are out even if a later sweep stops the process.
    std::fflush(stdout);
    std::fflush(stderr);
    return result;
}

// ASSERT_TRUE returns from the function on failure, which works only because this returns void.
void ExpectSweepPasses(const Scenario& scenario, std::uint64_t defaultSeeds) {
    const PlanOrError planned = PlanFromEnvironment(defaultSeeds);
    ASSERT_TRUE(planned.error.empty()) << planned.error;
    const SweepResult result = Sweep(scenario, planned.plan);
    // A failed sweep ends early, so its missed paths say nothing and are not looked at.
    if (result.failure) {
        ADD_FAILURE() << FailureText(scenario.name, *result.failure);
        return;
    }
    // The limit counts runs, not seeds: with two strategies 100 seeds make 200 runs and require
    // every mark, while 99 make 198 and only print.
    const bool marksRequired = !planned.plan.replay && result.runs >= kRunsThatMustReachEveryMark;
    for (const std::string& mark : result.marksMissed) {
        if (marksRequired) {
            ADD_FAILURE() << scenario.name << ": no run of the sweep reached the rare path '" << mark << "' in "
                          << result.runs << " runs";
        } else {
            std::printf("vesk sweep: %s: '%s' not reached in %llu run(s) (too few to require it)\n",
                        scenario.name.c_str(), mark.c_str(), static_cast<unsigned long long>(result.runs));
        }
    }
    for (const std::string& mark : result.seldomMissed) {
        std::printf("vesk sweep: %s: the seldom path '%s' was not reached in %llu run(s)\n", scenario.name.c_str(),
                    mark.c_str(), static_cast<unsigned long long>(result.runs));
    }
}

}  // namespace vesk::races

// Systematic search: every schedule within a bound k of deviations from the default schedule,
// one after the other, depth first. The default schedule is non-preemptive: the running thread
// keeps the processor while it can, and when it blocks, spins or ends the next thread that can
// run after it, in thread order and round again, takes over; those switches are free. A
// preemption (a switch away from a thread that could have gone on) costs one, and so does, at a
// free switch, giving the processor to another thread than the default one. Each schedule is
// replayed from the decisions of the one before it up to the deepest decision that still has an
// untried alternative within the bound, then goes on with the default. Choices a run makes for
// its simulated parts (Choose) are decisions too: every value of each is tried, at no cost.
//
// Reduction (optional): sleep sets. Each thread waits at a point whose pending operation names
// its kind and, where the point says so, the object it touches. Once the subtree of thread t at a
// decision is finished, t sleeps in the later siblings' subtrees for as long as only operations
// independent of its own run there: operations on other objects, or reads of the same one.
// Running it there would only reorder independent steps of a schedule already explored. A point
// without an object, a copy's second half, a wait, a spin and a thread's start are dependent on
// everything. The independence is that of the switch points: it holds as long as whatever runs
// between two points touches only the thread's own data, data under a lock it holds, or the
// stand-in's own state behind a point of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nt/sched/sched.hpp"

namespace vesk::nt::sched {

// The operation a thread performs when it next runs.
struct PendingOperation {
    Site site = Site::Dispatch;
    const void* object = nullptr;  // null: unknown, dependent on everything
    bool global = true;            // a wait, a spin, a start, or a point without an object
};

bool Independent(const PendingOperation& a, const PendingOperation& b) noexcept;

struct Candidate {
    unsigned thread = 0;
    PendingOperation next;
};

struct ExplorationOptions {
    unsigned preemptionBound = 1;  // k: schedules with at most this many preemptions
    bool reduce = true;            // sleep sets on
    // The decisions to start from, as Schedule() writes them; empty: the default schedule.
    // With `replayOnly` the search runs that one schedule and stops.
    std::string start;
    bool replayOnly = false;
};

struct ExplorationStats {
    std::uint64_t schedules = 0;      // runs made
    std::uint64_t sleeping = 0;       // alternatives within the bound skipped because their thread slept
    std::uint64_t redundant = 0;      // runs whose default went on with a sleeping thread
    std::uint64_t overBound = 0;      // alternatives skipped because they would exceed the bound
    std::uint64_t deepestStep = 0;    // the most steps one run took
    std::uint64_t deepestDecision = 0;  // the most decisions one run made
    bool complete = false;            // every schedule of the bound was run
    std::string divergence;           // a replay that did not meet the decisions it was given
};

class Exploration {
public:
    explicit Exploration(ExplorationOptions options);

    // The scheduler's side, during a run.
    void BeginRun();
    // The thread to run next among `pool` (ascending ids, each with its pending operation);
    // `running` is the thread that reached the point, `mayStay` whether it could go on.
    unsigned PickThread(std::span<const Candidate> pool, unsigned running, bool mayStay);
    unsigned PickValue(unsigned choices);
    void EndRun(std::uint64_t steps);

    // Moves on to the next schedule; false once there is none left within the bound.
    bool Advance();

    // The decisions of the run under way (or just ended): what a replay needs.
    std::string Schedule() const;
    unsigned PreemptionsSoFar() const noexcept { return preemptions_; }
    const ExplorationStats& Stats() const noexcept { return stats_; }
    const ExplorationOptions& Options() const noexcept { return options_; }

private:
    struct Node {
        bool value = false;       // a Choose: the alternatives are 0 .. values - 1
        unsigned values = 0;
        std::vector<Candidate> enabled;  // a thread decision: who could run, ascending
        unsigned preferred = 0;          // the default: free; any other thread costs one
        unsigned chosen = 0;
        std::vector<unsigned> done;      // alternatives whose subtrees are finished
        std::vector<Candidate> sleep;    // sleeping threads on arrival
        unsigned preemptions = 0;        // before this decision
        bool frozen = false;             // below a sleeping default: nothing here is explored
    };

    bool Asleep(const std::vector<Candidate>& sleep, unsigned thread) const;
    void Diverged(const std::string& what);

    ExplorationOptions options_;
    ExplorationStats stats_;
    std::vector<Node> stack_;
    std::vector<unsigned> startDecisions_;  // from options.start, used by the first run
    std::size_t next_ = 0;                   // decision index in the run under way
    unsigned preemptions_ = 0;
    bool frozen_ = false;
    // Steps the running thread has kept the processor in a row. The default schedule is fair: a
    // thread that polls through points (never blocking or spinning) gives the processor up, for
    // free, after kFairStreak of them, as it would lose it to the other processors on a machine.
    static constexpr unsigned kFairStreak = 1000;
    unsigned streak_ = 0;
    std::vector<Candidate> sleep_;
    std::uint64_t runs_ = 0;
};

// The decisions in a schedule string; empty and `error` set when it is malformed.
std::vector<unsigned> ParseSchedule(const std::string& text, std::string& error);

}  // namespace vesk::nt::sched

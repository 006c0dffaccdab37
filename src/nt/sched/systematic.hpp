// Systematic search: every schedule within a bound k of deviations from the default schedule,
// one after the other, depth first. The default schedule is non-preemptive: the running thread
// keeps the processor while it can, and when it blocks, spins or ends the next thread that can
// run after it, in thread order and round again, takes over; those switches are free. A
// preemption (a switch away from a thread that could have gone on) costs one, and so does, at a
// free switch, giving the processor to another thread than the default one. Each schedule is
// replayed from the decisions of the one before it up to the deepest decision that still has an
// untried alternative within the bound, then goes on with the default. Choices a run makes for
// its simulated parts (Choose) are decisions too, with a bound c of their own: value 0 is the
// default, any other value counts one against c, and every value within c is tried.
//
// A step is what a thread does from one switch point to its next. Each point names its kind and,
// where it says so, the object the step touches (a lock, a field, an event); a step on another
// object, or a read beside a read, is independent of it. A point without an object, a wait, a
// spin, a thread's start, the step that ends at a copy's second half and every step while a
// checker looks at the whole state are dependent on everything. This holds as long as whatever
// runs between two points touches only the thread's own data, data under a lock it holds, or
// the stand-in's own state behind a point of its own. Steps are only ever compared within one
// run, so objects are their addresses.
//
// Reduction (optional): moved preemptions. A preemption of thread r by u before r's step x is
// the same schedule, at the same cost, as the preemption one decision later, after x, when x is
// independent of every step the other threads take until r runs again (r at both decisions, able
// to go on, the same threads ready, no other pick between): the runs differ only in where x
// stands. The later preemption is explored first, in r's subtree; what its runs did until r ran
// again decides whether the earlier one is skipped, and a skipped one passes its evidence up to
// the decision before it. Only equivalent schedules of no greater cost are skipped, so the bound
// keeps every behaviour it has without the reduction. (Sleep sets were tried and dropped: with a
// bound, the equivalent schedule they rely on may cost more than the one they skip.)
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "nt/sched/sched.hpp"

namespace vesk::nt::sched {

// The step a thread takes when it next runs, as its switch point names it.
struct PendingOperation {
    Site site = Site::Dispatch;
    const void* object = nullptr;  // null: unknown, dependent on everything
    bool global = true;            // a wait, a spin, a start, or a point without an object
};

struct Candidate {
    unsigned thread = 0;
    PendingOperation next;
};

inline constexpr unsigned kNoChoiceBound = std::numeric_limits<unsigned>::max();

struct ExplorationOptions {
    unsigned preemptionBound = 1;  // k: schedules with at most this many deviations
    // c: schedules with at most this many choices other than value 0; kNoChoiceBound: every one.
    unsigned choiceBound = kNoChoiceBound;
    bool reduce = true;            // moved preemptions
    // A spinning thread is offered only while what it spins for holds (Scheduler::SpinUntil):
    // before, its next look changes nothing, and a schedule that gives it the processor then is,
    // but for that look, one that gives it to the next thread directly, which costs no more.
    bool leaveOutIdleSpinners = true;
    // The decisions to start from, as Schedule() writes them; empty: the default schedule.
    // With `replayOnly` the search runs that one schedule and stops.
    std::string start;
    bool replayOnly = false;
};

struct ExplorationStats {
    std::uint64_t schedules = 0;      // runs made
    std::uint64_t moved = 0;          // preemptions skipped: the same as one a decision later
    std::uint64_t overBound = 0;      // alternatives skipped because they would exceed a bound
    // Spinning threads left out of a new decision while what they wait for does not hold (their
    // next look would change nothing): alternatives within the bound the scheduler never offered.
    std::uint64_t idleSpins = 0;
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
    // The thread to run next among `pool` (ascending ids, each with its pending step); `running`
    // is the thread that reached the point, `mayStay` whether it could go on; `idleSpinners` the
    // spinning threads the scheduler left out of the pool because their condition is false.
    unsigned PickThread(std::span<const Candidate> pool, unsigned running, bool mayStay, unsigned idleSpinners = 0);
    unsigned PickValue(unsigned choices);
    void EndRun(std::uint64_t steps);
    // While on, a checker looks at the whole state between steps: every step is dependent.
    void Observed(bool on) noexcept { observed_ = on; }

    // Moves on to the next schedule; false once there is none left within the bound.
    bool Advance();

    // The decisions of the run under way (or just ended): what a replay needs.
    std::string Schedule() const;
    unsigned PreemptionsSoFar() const noexcept { return preemptions_; }
    const ExplorationStats& Stats() const noexcept { return stats_; }
    const ExplorationOptions& Options() const noexcept { return options_; }

private:
    // A step as the reduction sees it.
    struct Access {
        const void* object = nullptr;
        bool write = true;
        bool global = true;
    };
    static bool Independent(const Access& a, const Access& b) noexcept;
    // Whether a preemption moved one decision later covers the one here, from the runs so far.
    enum class Cover : std::uint8_t { Unknown, Yes, No };

    struct Node {
        bool value = false;       // a Choose: the alternatives are 0 .. values - 1
        unsigned values = 0;
        std::vector<unsigned> enabled;   // a thread decision: who could run, ascending
        unsigned running = 0;            // the thread at the point
        bool stays = false;              // it could go on, and going on is the default
        unsigned preferred = 0;          // the default: free; any other thread costs one
        unsigned chosen = 0;
        std::vector<unsigned> done;      // alternatives settled: run, or skipped
        std::vector<Cover> cover;        // by position in `enabled`
        unsigned preemptions = 0;        // before this decision
        unsigned choices = 0;            // non-default values chosen before this decision
    };
    // A preemption of `preempted` at decision `node`: what the others did until it ran again.
    struct Window {
        std::size_t node = 0;
        unsigned preempted = 0;
        unsigned by = 0;
        bool global = false;
        std::vector<Access> seen;
    };

    Access Convert(const PendingOperation& operation);
    void Diverged(const std::string& what);
    void Close(const Window& window);

    ExplorationOptions options_;
    ExplorationStats stats_;
    std::vector<Node> stack_;
    std::vector<unsigned> startDecisions_;  // from options.start, used by the first run
    std::size_t next_ = 0;                   // decision index in the run under way
    unsigned preemptions_ = 0;
    unsigned choices_ = 0;  // values other than 0 chosen so far in the run
    // Steps the running thread has kept the processor in a row. The default schedule is fair: a
    // thread that polls through points (never blocking or spinning) gives the processor up, for
    // free, after kFairStreak of them, as it would lose it to the other processors on a machine.
    static constexpr unsigned kFairStreak = 1000;
    unsigned streak_ = 0;
    std::uint64_t runs_ = 0;
    // The run under way: picks, and the step of the running thread at each decision.
    std::vector<Access> ops_;           // the pool's pending steps at this pick
    std::uint64_t picks_ = 0;
    std::vector<Access> runStep_;       // by decision: the running thread's pending step
    std::vector<std::uint64_t> runPick_;  // by decision: its pick
    std::vector<Window> windows_;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t lastDecision_ = kNone;  // the decision the last pick made, if it was one
    unsigned lastChosen_ = 0;
    bool observed_ = false;
};

// The decisions in a schedule string; empty and `error` set when it is malformed.
std::vector<unsigned> ParseSchedule(const std::string& text, std::string& error);

}  // namespace vesk::nt::sched

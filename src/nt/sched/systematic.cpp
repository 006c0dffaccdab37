/*
 * Decides which thread or value a run picks at each decision and moves from one run to the next
 * over a stack of decision nodes. A run is BeginRun, then PickThread and PickValue calls, then
 * EndRun; Advance comes after that, because EndRun settles the last evidence it reads. While next_
 * is inside stack_ the picks replay the stored nodes, and past its end they append nodes with
 * default choices. During the run, PickThread also records the steps around each preemption, and
 * Close turns them into the cover marks that let Advance skip equivalent alternatives.
 */
#include "nt/sched/systematic.hpp"

#include <algorithm>
#include <charconv>

namespace vesk::nt::sched {

// Convert makes every access without an object global, so two equal pointers here always name a
// real object. On the same object only two reads commute.
bool Exploration::Independent(const Access& a, const Access& b) noexcept {
    if (a.global || b.global) return false;
    if (a.object != b.object) return true;
    return !a.write && !b.write;
}

// A malformed start string leaves startDecisions_ empty and sets the divergence, so a run made
// anyway takes the default schedule and Advance then returns false.
Exploration::Exploration(ExplorationOptions options) : options_(std::move(options)) {
    std::string error;
    startDecisions_ = ParseSchedule(options_.start, error);
    if (!error.empty()) Diverged("the schedule to start from is malformed: " + error);
}

// Clears only what belongs to one run. stack_ stays, since its nodes are what the run replays, and
// observed_ goes back to false, so Observed(true) has to come after this call.
void Exploration::BeginRun() {
    next_ = 0;
    streak_ = 0;
    preemptions_ = 0;
    choices_ = 0;
    picks_ = 0;
    runStep_.clear();
    runPick_.clear();
    windows_.clear();
    lastDecision_ = kNone;
    observed_ = false;
}

// A default Access is global, which makes the step dependent on everything. Any site other than
// SharedRead counts as a write.
Exploration::Access Exploration::Convert(const PendingOperation& operation) {
    if (observed_ || operation.global || operation.object == nullptr) return Access{};
    return Access{operation.object, operation.site != Site::SharedRead, false};
}

// Keeps the first message only. Once it is set, Advance ends the search.
void Exploration::Diverged(const std::string& what) {
    if (stats_.divergence.empty()) stats_.divergence = what;
}

// The preempted thread runs again: the decisions just above the window, where it went on step by
// step, learn whether their step commutes with everything the others did meanwhile.
void Exploration::Close(const Window& window) {
    // Walks down from the preemption while the same thread simply went on. With thread 1 preempted
    // by 2 at decision 5, an independent step at decision 4 marks thread 2 there as Yes and the
    // walk tries decision 3; a dependent step marks No and ends it, leaving the decisions below
    // untouched.
    for (std::size_t at = window.node; at > 0; --at) {
        const std::size_t before = at - 1;
        Node& earlier = stack_[before];
        const Node& later = stack_[at];
        if (earlier.value || later.value) return;
        if (earlier.running != window.preempted || !earlier.stays || earlier.chosen != window.preempted) return;
        if (later.running != window.preempted || !later.stays) return;
        // A pick with a single candidate makes no decision but still counts in picks_, so pick
        // numbers that are not consecutive reveal a switch point between the two decisions.
        if (earlier.enabled != later.enabled || runPick_[before] + 1 != runPick_[at]) return;
        const auto by = std::find(earlier.enabled.begin(), earlier.enabled.end(), window.by);
        if (by == earlier.enabled.end()) return;
        Cover& cover = earlier.cover[static_cast<std::size_t>(by - earlier.enabled.begin())];
        const Access& step = runStep_[before];
        const bool independent =
            !window.global && !step.global &&
            std::all_of(window.seen.begin(), window.seen.end(), [&](const Access& seen) { return Independent(step, seen); });
        if (!independent) {
            cover = Cover::No;
            return;
        }
        // No is final: one run that showed a dependence outweighs later runs that did not, and the
        // evidence goes no further down.
        if (cover == Cover::No) return;
        cover = Cover::Yes;
    }
}

// The pool must not be empty and must be in ascending thread order, as the round robin and the
// comparison with replayed nodes rely on it.
unsigned Exploration::PickThread(std::span<const Candidate> pool, unsigned running, bool mayStay, unsigned idleSpinners) {
    const auto position = [&](unsigned thread) {
        for (std::size_t i = 0; i < pool.size(); ++i) {
            if (pool[i].thread == thread) return i;
        }
        return kNone;
    };
    const bool reduce = options_.reduce;
    ++picks_;
    // Counted once, where the run is past the decisions it replays, and only where the bound
    // would have allowed giving one of them the processor.
    if (next_ >= stack_.size() && preemptions_ < options_.preemptionBound) stats_.idleSpins += idleSpinners;
    ops_.clear();
    if (reduce) {
        for (const Candidate& candidate : pool) ops_.push_back(Convert(candidate.next));
    }
    const std::size_t runningAt = position(running);
    // The step the running thread has just taken copied a first half of memory, which no point
    // named: it was dependent on everything.
    if (reduce && runningAt != kNone && pool[runningAt].next.site == Site::SharedCopy) {
        for (Window& window : windows_) window.global = true;
        // The entry at lastDecision_ describes the thread that was running there. It is the step
        // just taken only if that same thread was also chosen to go on.
        if (lastDecision_ != kNone && lastChosen_ == running && stack_[lastDecision_].running == running) {
            runStep_[lastDecision_] = Access{};
        }
    }

    unsigned chosen = pool.front().thread;
    std::size_t decision = kNone;
    // With one candidate there is nothing to decide: no node is stored and next_ stays, so
    // schedules list real decisions only.
    if (pool.size() > 1) {
        decision = next_;
        const bool known = next_ < stack_.size();
        if (known) {
            const Node& node = stack_[next_];
            const bool same = !node.value && node.enabled.size() == pool.size() &&
                              std::equal(node.enabled.begin(), node.enabled.end(), pool.begin(),
                                         [](unsigned a, const Candidate& b) { return a == b.thread; });
            // The run still has to continue after a mismatch, so the stored thread is used if it
            // can run, else the first of the pool.
            if (!same) Diverged("decision " + std::to_string(next_) + " met other threads than before");
            chosen = node.chosen;
            if (position(chosen) == kNone) chosen = pool.front().thread;
        } else {
            Node node;
            for (const Candidate& candidate : pool) node.enabled.push_back(candidate.thread);
            node.running = running;
            node.stays = mayStay && streak_ < kFairStreak;
            if (node.stays) {
                node.preferred = running;
            } else {
                // Round robin: the first thread after the running one, in thread order.
                auto after = std::find_if(pool.begin(), pool.end(), [running](const Candidate& c) { return c.thread > running; });
                // With threads 1, 2 and 4 ready, the default after 2 is 4, and after 4 it wraps to
                // 1.
                node.preferred = (after != pool.end() ? *after : pool.front()).thread;
            }
            node.cover.assign(pool.size(), Cover::Unknown);
            node.preemptions = preemptions_;
            node.choices = choices_;
            // Only the first run reads the start decisions; later runs find them in the stack.
            // Decisions beyond the given ones take the default.
            if (next_ < startDecisions_.size() && runs_ == 0) {
                chosen = startDecisions_[next_];
                if (position(chosen) == kNone) {
                    Diverged("decision " + std::to_string(next_) + " of the schedule names a thread that cannot run");
                    chosen = pool.front().thread;
                }
            } else {
                chosen = node.preferred;
            }
            node.chosen = chosen;
            stack_.push_back(std::move(node));
        }
        const Node& node = stack_[next_];
        // Counted on replay as well, so that new nodes further on start from the right cost.
        if (chosen != node.preferred) ++preemptions_;
        runStep_.resize(next_ + 1);
        runPick_.resize(next_ + 1);
        // A running thread that is not in the pool has no pending step to compare, so its entry is
        // dependent on everything.
        runStep_[next_] = reduce && runningAt != kNone ? ops_[runningAt] : Access{};
        runPick_[next_] = picks_;
        // A preemption: what the others do until the preempted thread runs again is watched.
        if (reduce && node.stays && chosen != running) windows_.push_back({next_, running, chosen, false, {}});
        ++next_;
    }
    streak_ = chosen == running && mayStay ? streak_ + 1 : 0;
    lastDecision_ = decision;
    lastChosen_ = chosen;
    if (reduce) {
        // The pending step of the chosen thread is what runs next. It is added to every open
        // window, including one opened just above, except those of the chosen thread itself, which
        // close here.
        const Access taken = ops_[position(chosen)];
        for (std::size_t i = 0; i < windows_.size();) {
            Window& window = windows_[i];
            if (chosen == window.preempted) {
                Close(window);
                windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (taken.global) {
                window.global = true;
            } else if (!window.global) {
                // One entry per object is enough: a read followed by a write of the same object
                // becomes a write, and a write never turns back into a read.
                auto seen = std::find_if(window.seen.begin(), window.seen.end(),
                                         [&](const Access& a) { return a.object == taken.object; });
                if (seen == window.seen.end()) {
                    window.seen.push_back(taken);
                } else {
                    seen->write = seen->write || taken.write;
                }
            }
            ++i;
        }
    }
    return chosen;
}

// A choice among one value or none is no decision and returns 0 without touching the stack. On
// replay, a stored value that is out of range falls back to 0.
unsigned Exploration::PickValue(unsigned choices) {
    if (choices <= 1) return 0;
    unsigned chosen = 0;
    if (next_ < stack_.size()) {
        const Node& node = stack_[next_];
        if (!node.value || node.values != choices) Diverged("decision " + std::to_string(next_) + " is another choice than before");
        chosen = node.chosen < choices ? node.chosen : 0;
    } else {
        Node node;
        node.value = true;
        node.values = choices;
        node.preemptions = preemptions_;
        node.choices = choices_;
        if (next_ < startDecisions_.size() && runs_ == 0) chosen = std::min(startDecisions_[next_], choices - 1);
        node.chosen = chosen;
        stack_.push_back(std::move(node));
    }
    if (chosen != 0) ++choices_;
    // Keeps both vectors indexed by decision, though a value decision has no step; Close stops at
    // such nodes.
    runStep_.resize(next_ + 1);
    runPick_.resize(next_ + 1);
    ++next_;
    lastDecision_ = kNone;
    return chosen;
}

// Must run before Advance: it closes the windows still open, as dependent on everything, and a run
// that used fewer decisions than the stack holds is a divergence.
void Exploration::EndRun(std::uint64_t steps) {
    ++runs_;
    ++stats_.schedules;
    stats_.deepestStep = std::max(stats_.deepestStep, steps);
    stats_.deepestDecision = std::max<std::uint64_t>(stats_.deepestDecision, next_);
    if (next_ < stack_.size()) Diverged("the run ended before the decisions it was given");
    // A preempted thread that never ran again: nothing is known of what would have followed.
    for (Window& window : windows_) {
        window.global = true;
        if (window.node < stack_.size()) Close(window);
    }
    windows_.clear();
}

// Works from the deepest node up, so an earlier preemption is considered only after the runs below
// it have left their evidence in cover. With bound 1 and one preemption already spent before a
// node, each thread other than the preferred one would cost 2 and is counted in overBound.
bool Exploration::Advance() {
    if (options_.replayOnly || !stats_.divergence.empty()) return false;
    // Decisions past the end of the run (a divergence) are dropped.
    stack_.resize(std::min(stack_.size(), next_));
    while (!stack_.empty()) {
        Node& node = stack_.back();
        node.done.push_back(node.chosen);
        const unsigned alternatives = node.value ? node.values : static_cast<unsigned>(node.enabled.size());
        for (unsigned a = 0; a < alternatives; ++a) {
            const unsigned candidate = node.value ? a : node.enabled[a];
            if (std::find(node.done.begin(), node.done.end(), candidate) != node.done.end()) continue;
            // Each alternative is settled once: run, or skipped for one reason, counted once.
            // The bounds first, so that the other counts say only what the reduction saved.
            const bool over = node.value ? candidate != 0 && options_.choiceBound != kNoChoiceBound &&
                                               node.choices + 1 > options_.choiceBound
                                         : node.preemptions + (candidate != node.preferred ? 1 : 0) >
                                               options_.preemptionBound;
            if (over) {
                ++stats_.overBound;
                node.done.push_back(candidate);
                continue;
            }
            // Unknown is treated like No: without evidence the alternative is run.
            if (!node.value && options_.reduce && node.cover[a] == Cover::Yes) {
                ++stats_.moved;
                node.done.push_back(candidate);
                continue;
            }
            // The nodes above this one are already popped, so the next run replays up to here,
            // takes the new choice and continues with defaults.
            node.chosen = candidate;
            return true;
        }
        stack_.pop_back();
    }
    // Reached only when every node is exhausted; a replay-only search or a divergence returns
    // earlier and leaves this false.
    stats_.complete = true;
    return false;
}

// Repeats are folded, so decisions 0, 0, 0, 2, 1 give "0*3,2,1", and a run without decisions gives
// "-". Read it before Advance, which changes the stack.
std::string Exploration::Schedule() const {
    std::string text;
    const std::size_t count = std::min(next_, stack_.size());
    for (std::size_t i = 0; i < count;) {
        std::size_t same = 1;
        while (i + same < count && stack_[i + same].chosen == stack_[i].chosen) ++same;
        if (!text.empty()) text += ',';
        text += std::to_string(stack_[i].chosen);
        if (same > 1) text += '*' + std::to_string(same);
        i += same;
    }
    return text.empty() ? "-" : text;
}

// The inverse of Schedule: "2*3,1" gives 2, 2, 2, 1. On success error is left as it was, so the
// caller passes in an empty string.
std::vector<unsigned> ParseSchedule(const std::string& text, std::string& error) {
    std::vector<unsigned> decisions;
    if (text.empty() || text == "-") return decisions;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        unsigned value = 0;
        unsigned times = 1;
        auto parsed = std::from_chars(at, end, value);
        if (parsed.ec != std::errc{}) {
            error = "expected a number at '" + std::string(at, end) + "'";
            return {};
        }
        at = parsed.ptr;
        if (at < end && *at == '*') {
            parsed = std::from_chars(at + 1, end, times);
            // A zero count is refused, as is one too large for unsigned, which from_chars reports
            // as an error.
            if (parsed.ec != std::errc{} || times == 0) {
                error = "expected a positive count after '*'";
                return {};
            }
            at = parsed.ptr;
        }
        decisions.insert(decisions.end(), times, value);
        if (at < end) {
            if (*at != ',') {
                error = std::string("unexpected '") + *at + "'";
                return {};
            }
            ++at;
        }
    }
    return decisions;
}

}  // namespace vesk::nt::sched

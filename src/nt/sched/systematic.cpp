#include "nt/sched/systematic.hpp"

#include <algorithm>
#include <charconv>

namespace vesk::nt::sched {

bool Independent(const PendingOperation& a, const PendingOperation& b) noexcept {
    if (a.global || b.global || a.object == nullptr || b.object == nullptr) return false;
    if (a.object != b.object) return true;
    return a.site == Site::SharedRead && b.site == Site::SharedRead;
}

Exploration::Exploration(ExplorationOptions options) : options_(std::move(options)) {
    std::string error;
    startDecisions_ = ParseSchedule(options_.start, error);
    if (!error.empty()) Diverged("the schedule to start from is malformed: " + error);
}

void Exploration::BeginRun() {
    next_ = 0;
    streak_ = 0;
    preemptions_ = 0;
    frozen_ = false;
    sleep_.clear();
}

bool Exploration::Asleep(const std::vector<Candidate>& sleep, unsigned thread) const {
    return std::any_of(sleep.begin(), sleep.end(), [thread](const Candidate& c) { return c.thread == thread; });
}

void Exploration::Diverged(const std::string& what) {
    if (stats_.divergence.empty()) stats_.divergence = what;
}

unsigned Exploration::PickThread(std::span<const Candidate> pool, unsigned running, bool mayStay) {
    const auto position = [&](unsigned thread) {
        return std::find_if(pool.begin(), pool.end(), [thread](const Candidate& c) { return c.thread == thread; });
    };
    unsigned chosen = pool.front().thread;
    if (pool.size() > 1) {
        if (next_ < stack_.size()) {
            const Node& node = stack_[next_];
            const bool same = !node.value && node.enabled.size() == pool.size() &&
                              std::equal(node.enabled.begin(), node.enabled.end(), pool.begin(),
                                         [](const Candidate& a, const Candidate& b) { return a.thread == b.thread; });
            if (!same) Diverged("decision " + std::to_string(next_) + " met other threads than before");
            chosen = node.chosen;
            if (position(chosen) == pool.end()) chosen = pool.front().thread;
        } else {
            Node node;
            node.enabled.assign(pool.begin(), pool.end());
            if (mayStay && streak_ < kFairStreak) {
                node.preferred = running;
            } else {
                // Round robin: the first thread after the running one, in thread order.
                auto after = std::find_if(pool.begin(), pool.end(), [running](const Candidate& c) { return c.thread > running; });
                node.preferred = (after != pool.end() ? *after : pool.front()).thread;
            }
            node.sleep = options_.reduce ? sleep_ : std::vector<Candidate>{};
            node.preemptions = preemptions_;
            node.frozen = frozen_;
            if (next_ < startDecisions_.size() && runs_ == 0) {
                chosen = startDecisions_[next_];
                if (position(chosen) == pool.end()) {
                    Diverged("decision " + std::to_string(next_) + " of the schedule names a thread that cannot run");
                    chosen = pool.front().thread;
                }
            } else {
                chosen = node.preferred;
            }
            // A sleeping default only reorders independent steps of a schedule already run: what
            // follows is run to its end but offers no alternative.
            if (options_.reduce && Asleep(node.sleep, chosen)) {
                if (!frozen_) ++stats_.redundant;
                frozen_ = true;
            }
            node.chosen = chosen;
            stack_.push_back(std::move(node));
        }
        const Node& node = stack_[next_];
        if (chosen != node.preferred) ++preemptions_;
        if (options_.reduce) {
            // Threads whose subtrees at this decision are finished sleep below the later siblings.
            std::vector<Candidate> sleep = sleep_;
            for (unsigned finished : node.done) {
                if (finished == chosen || Asleep(sleep, finished)) continue;
                if (auto at = position(finished); at != pool.end()) sleep.push_back(*at);
            }
            sleep_ = std::move(sleep);
        }
        ++next_;
    }
    streak_ = chosen == running && mayStay ? streak_ + 1 : 0;
    if (options_.reduce) {
        const PendingOperation& taken = position(chosen)->next;
        std::erase_if(sleep_, [&](const Candidate& c) { return c.thread == chosen || !Independent(c.next, taken); });
    }
    return chosen;
}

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
        node.frozen = frozen_;
        if (next_ < startDecisions_.size() && runs_ == 0) chosen = std::min(startDecisions_[next_], choices - 1);
        node.chosen = chosen;
        stack_.push_back(std::move(node));
    }
    ++next_;
    return chosen;
}

void Exploration::EndRun(std::uint64_t steps) {
    ++runs_;
    ++stats_.schedules;
    stats_.deepestStep = std::max(stats_.deepestStep, steps);
    stats_.deepestDecision = std::max<std::uint64_t>(stats_.deepestDecision, next_);
    if (next_ < stack_.size()) Diverged("the run ended before the decisions it was given");
}

bool Exploration::Advance() {
    if (options_.replayOnly || !stats_.divergence.empty()) return false;
    // Decisions past the end of the run (a divergence) are dropped.
    stack_.resize(std::min(stack_.size(), next_));
    while (!stack_.empty()) {
        Node& node = stack_.back();
        node.done.push_back(node.chosen);
        if (!node.frozen) {
            const unsigned alternatives = node.value ? node.values : static_cast<unsigned>(node.enabled.size());
            for (unsigned a = 0; a < alternatives; ++a) {
                const unsigned candidate = node.value ? a : node.enabled[a].thread;
                if (std::find(node.done.begin(), node.done.end(), candidate) != node.done.end()) continue;
                if (!node.value) {
                    // The bound first, so that `sleeping` counts only what the reduction saved.
                    const unsigned cost = candidate != node.preferred ? 1 : 0;
                    if (node.preemptions + cost > options_.preemptionBound) {
                        ++stats_.overBound;
                        continue;
                    }
                    if (Asleep(node.sleep, candidate)) {
                        ++stats_.sleeping;
                        continue;
                    }
                }
                node.chosen = candidate;
                return true;
            }
        }
        stack_.pop_back();
    }
    stats_.complete = true;
    return false;
}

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

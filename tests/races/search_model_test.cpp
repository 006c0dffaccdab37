// The reduction of the systematic search against the plain search, on small programs the test
// runs itself: threads of reads, writes, unnamed steps, waits and choices on a few registers,
// stepped by an Exploration exactly as the seeded scheduler steps real threads. Every order of
// dependent steps leaves its own mark in the final registers and in what each thread read, so the
// reduction is exact when it reaches every final state that the plain search reaches within the
// same bound, and it saves when it gets there in fewer schedules. (Two hundred programs: the sleep
// sets this search used before lose final states on 2 of them at k = 1 and on 26 at k = 2.)
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "nt/sched/systematic.hpp"

namespace vesk::races {
namespace {

namespace sched = nt::sched;

enum class Kind { Read, Write, Unnamed, Await, Choose };

struct Step {
    Kind kind;
    unsigned object;  // a register (Unnamed: the register it writes without naming it)
};

using Program = std::vector<std::vector<Step>>;  // by thread
constexpr unsigned kRegisters = 3;

struct Outcome {
    std::set<std::uint64_t> finals;  // final states, hashed
    sched::ExplorationStats stats;
};

// One run: thread 0 starts, every step goes through PickThread as a switch point would. Returns
// a hash of the final registers, of what each thread read and of where each thread stopped.
std::uint64_t RunOnce(const Program& program, sched::Exploration& exploration) {
    std::array<std::uint64_t, kRegisters> registers{};
    std::array<int, kRegisters> tags{};  // what a point names: one object per register
    std::vector<std::size_t> next(program.size(), 0);
    std::vector<std::uint64_t> seen(program.size(), 0);
    exploration.BeginRun();
    const auto ready = [&](unsigned thread) {
        if (next[thread] >= program[thread].size()) return false;
        const Step& step = program[thread][next[thread]];
        return step.kind != Kind::Await || registers[step.object] != 0;
    };
    unsigned running = 0;
    std::uint64_t steps = 0;
    for (;;) {
        std::vector<sched::Candidate> pool;
        for (unsigned thread = 0; thread < program.size(); ++thread) {
            if (!ready(thread)) continue;
            const Step& step = program[thread][next[thread]];
            sched::PendingOperation operation;
            if (step.kind != Kind::Unnamed) {
                operation.site = step.kind == Kind::Read || step.kind == Kind::Await ? sched::Site::SharedRead
                                                                                      : sched::Site::SharedWrite;
                operation.object = &tags[step.object];
                operation.global = false;
            }
            pool.push_back({thread, operation});
        }
        if (pool.empty()) break;
        const bool mayStay = ready(running);
        const unsigned chosen = exploration.PickThread(pool, running, mayStay);
        const Step& step = program[chosen][next[chosen]];
        const std::uint64_t mark = chosen * 16 + next[chosen] + 1;
        switch (step.kind) {
            case Kind::Read:
            case Kind::Await:
                seen[chosen] = seen[chosen] * 1000003 + registers[step.object];
                break;
            case Kind::Write:
            case Kind::Unnamed:
                registers[step.object] = registers[step.object] * 31 + mark;
                break;
            case Kind::Choose:
                registers[step.object] = registers[step.object] * 31 + mark * (1 + exploration.PickValue(3));
                break;
        }
        ++next[chosen];
        ++steps;
        running = chosen;
    }
    exploration.EndRun(steps);
    std::uint64_t hash = 0xCBF29CE484222325ull;
    const auto fold = [&hash](std::uint64_t value) { hash = (hash ^ value) * 0x100000001B3ull; };
    for (std::uint64_t value : registers) fold(value);
    for (std::uint64_t value : seen) fold(value);
    for (std::size_t at : next) fold(at);  // a wait that never ended shows
    return hash;
}

Outcome Explore(const Program& program, unsigned bound, bool reduce, unsigned choices = sched::kNoChoiceBound) {
    sched::ExplorationOptions options;
    options.preemptionBound = bound;
    options.choiceBound = choices;
    options.reduce = reduce;
    sched::Exploration exploration(options);
    Outcome outcome;
    do {
        outcome.finals.insert(RunOnce(program, exploration));
    } while (exploration.Advance() && exploration.Stats().schedules < 200000);
    outcome.stats = exploration.Stats();
    return outcome;
}

// splitmix64, for programs that are the same on every machine.
std::uint64_t Mix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Program RandomProgram(std::uint64_t seed) {
    std::uint64_t state = seed;
    Program program(2 + Mix(state) % 2);
    for (auto& thread : program) {
        const std::size_t length = 2 + Mix(state) % 4;
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned roll = static_cast<unsigned>(Mix(state) % 20);
            const unsigned object = static_cast<unsigned>(Mix(state) % kRegisters);
            const Kind kind = roll < 8 ? Kind::Read : roll < 15 ? Kind::Write : roll < 17 ? Kind::Unnamed
                              : roll < 19 ? Kind::Await : Kind::Choose;
            thread.push_back({kind, object});
        }
    }
    return program;
}

std::string Describe(const Program& program) {
    static const char* const names[] = {"r", "w", "u", "a", "c"};
    std::string text;
    for (const auto& thread : program) {
        text += "[";
        for (const Step& step : thread) text += std::string(names[static_cast<int>(step.kind)]) + std::to_string(step.object) + " ";
        text += "] ";
    }
    return text;
}

TEST(SearchModel, TheReductionReachesEveryFinalStateThePlainSearchReachesWithinTheBound) {
    std::uint64_t runsPlain = 0;
    std::uint64_t runsReduced = 0;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const Program program = RandomProgram(seed);
        for (unsigned bound = 0; bound <= 3; ++bound) {
            const Outcome plain = Explore(program, bound, false);
            const Outcome reduced = Explore(program, bound, true);
            ASSERT_TRUE(plain.stats.complete && reduced.stats.complete) << Describe(program);
            ASSERT_EQ(reduced.finals, plain.finals)
                << "seed " << seed << ", k=" << bound << ": " << Describe(program) << "\nplain "
                << plain.stats.schedules << " schedule(s), reduced " << reduced.stats.schedules;
            EXPECT_LE(reduced.stats.schedules, plain.stats.schedules);
            runsPlain += plain.stats.schedules;
            runsReduced += reduced.stats.schedules;
        }
    }
    std::printf("model programs: %llu schedules plain, %llu reduced\n", static_cast<unsigned long long>(runsPlain),
                static_cast<unsigned long long>(runsReduced));
    EXPECT_LT(runsReduced, runsPlain);
}

TEST(SearchModel, ThreadsOnRegistersOfTheirOwnNeedFewerSchedulesAndNoStateIsLost) {
    // Two threads that share one register at the end: most preemptions only move past steps on
    // a register the other never touches.
    const Program program = {
        {{Kind::Write, 0}, {Kind::Read, 0}, {Kind::Write, 0}, {Kind::Write, 2}},
        {{Kind::Write, 1}, {Kind::Read, 1}, {Kind::Write, 1}, {Kind::Read, 2}},
    };
    for (unsigned bound = 1; bound <= 3; ++bound) {
        const Outcome plain = Explore(program, bound, false);
        const Outcome reduced = Explore(program, bound, true);
        EXPECT_EQ(reduced.finals, plain.finals) << "k=" << bound;
        EXPECT_LT(reduced.stats.schedules, plain.stats.schedules) << "k=" << bound;
        EXPECT_GT(reduced.stats.moved, 0u) << "k=" << bound;
    }
}

TEST(SearchModel, TheChoiceBoundTriesEveryValueOfAtMostCChoices) {
    // Three choices of three values each: with at most c of them other than the first, the sum
    // over j <= c of (3 choose j) * 2^j schedules, each with its own final state.
    const Program program = {{{Kind::Choose, 0}, {Kind::Choose, 1}, {Kind::Choose, 2}}};
    const struct {
        unsigned choices;
        std::uint64_t schedules;
    } rows[] = {{0, 1}, {1, 7}, {2, 19}, {3, 27}, {sched::kNoChoiceBound, 27}};
    for (const auto& row : rows) {
        const Outcome outcome = Explore(program, 0, false, row.choices);
        EXPECT_TRUE(outcome.stats.complete) << "c=" << row.choices;
        EXPECT_EQ(outcome.stats.schedules, row.schedules) << "c=" << row.choices;
        EXPECT_EQ(outcome.finals.size(), row.schedules) << "c=" << row.choices;
    }
}

}  // namespace
}  // namespace vesk::races

// The seeded scheduler: the same driver and stand-in code on real threads, but only one of them
// runs at a time and a seed decides, at every switch point, which one runs next. A run is thus a
// function of its seed, and a failing run replays exactly from it.
//
// Nothing but the seed and the order of the calls decides: threads are numbered in the order they
// join the schedule and every choice among them goes by that number, never by an address, a clock
// or the order of an unordered container. The trace hash folds in which thread reached which kind
// of point at every step, so two runs with the same seed can be compared step for step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nt/sched/sched.hpp"
#include "nt/sched/systematic.hpp"

namespace vesk::nt::sched {

enum class Strategy : std::uint8_t {
    Random,    // at each point, switch with a fixed probability to a uniformly chosen thread
    Priority,  // threads run by random priority; a few change points demote the running thread
    Systematic,  // the schedule an Exploration gives (systematic.hpp); the seed is not used
};

const char* StrategyName(Strategy strategy) noexcept;  // "random", "priority", "systematic"

struct SeededOptions {
    std::uint64_t seed = 1;                // decides every switch and every Choose()
    Strategy strategy = Strategy::Random;
    double switchProbability = 0.25;       // Random: chance of switching at a point, in (0, 1]
    unsigned changePoints = 3;             // Priority: demotions per run (the bug depth minus one)
    std::uint64_t expectedSteps = 4000;    // Priority: change points fall in [1, expectedSteps]
    std::uint64_t maxSteps = 20'000'000;   // more steps than this is reported as a livelock
    unsigned maxSpinRounds = 100'000;      // picks in a row with only spinning threads: a deadlock
    // Called at every step by the thread that reached it, before the scheduler decides who runs
    // next, with no other thread running: a checker of what must hold between steps. It must not
    // reach a switch point itself (one that does is not observed again). Empty: none.
    std::function<void()> everyStep;
    // Called when the scheduler stops the run (deadlock, livelock); what it returns is printed
    // after the report, e.g. the command that replays the run. Empty: nothing more is printed.
    std::function<std::string()> stopNote;
    // Systematic: decides every switch and every Choose(); it outlives the run.
    Exploration* exploration = nullptr;
};

// Checks the options; returns an empty string when they are usable, else what is wrong.
std::string CheckOptions(const SeededOptions& options);

class SeededScheduler final : public Scheduler {
public:
    explicit SeededScheduler(const SeededOptions& options);
    ~SeededScheduler() override;
    SeededScheduler(const SeededScheduler&) = delete;
    SeededScheduler& operator=(const SeededScheduler&) = delete;

    // The calling thread joins the schedule as its first running thread. Call once, after
    // Install(this); Detach() when every other thread has ended, before Install(nullptr).
    void Attach(std::string name);
    void Detach();

    // Steps taken so far; safe to call from anywhere, also while the scheduler is deciding.
    std::uint64_t Steps() const noexcept;
    std::uint64_t Seed() const noexcept;
    Strategy StrategyInUse() const noexcept;
    // A hash of (thread number, kind of point) over every step so far, and of every Choose():
    // equal for two runs exactly when they took the same schedule (barring collisions).
    std::uint64_t TraceHash() const noexcept;

    void Point(Site site) noexcept override;
    void PointOn(Site site, const void* object) noexcept override;
    void Spin(const void* on) noexcept override;
    void SpinUntil(const void* on, bool (*ready)(void* context), void* context) noexcept override;
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void* context),
              void* context) noexcept override;
    // Time does not pass in a seeded run: the wait gives up only when no other thread can run.
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void* context),
                   void* context, std::chrono::steady_clock::time_point deadline) noexcept override;
    void Wake(std::condition_variable& cv) noexcept override;
    std::thread Spawn(std::string name, std::function<void()> body) override;
    void Join(std::thread& thread) noexcept override;
    unsigned Choose(unsigned choices) noexcept override;

private:
    bool Block(std::unique_lock<std::mutex>& lock, bool (*ready)(void* context), void* context,
               bool timed) noexcept;

    struct State;
    std::unique_ptr<State> state_;
};

// Installs a seeded scheduler for the life of the object, with the constructing thread attached.
class SeededRun {
public:
    explicit SeededRun(const SeededOptions& options, std::string mainName = "main");
    ~SeededRun();
    SeededRun(const SeededRun&) = delete;
    SeededRun& operator=(const SeededRun&) = delete;
    SeededScheduler& Scheduler() noexcept { return scheduler_; }

private:
    SeededScheduler scheduler_;
};

}  // namespace vesk::nt::sched

#include "nt/sched/seeded_scheduler.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

namespace vesk::nt::sched {
namespace {

// splitmix64: small, fast and the same on every platform and standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned Below(unsigned n) noexcept { return n == 0 ? 0 : static_cast<unsigned>(Next() % n); }
    double Unit() noexcept { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

const char* SiteName(Site site) {
    switch (site) {
        case Site::SpinAcquire: return "spin-acquire";
        case Site::SpinRelease: return "spin-release";
        case Site::Interlocked: return "interlocked";
        case Site::ListOperation: return "list";
        case Site::EventSet: return "event-set";
        case Site::EventReset: return "event-reset";
        case Site::EventWait: return "event-wait";
        case Site::CancelSwap: return "cancel-swap";
        case Site::IrpComplete: return "irp-complete";
        case Site::SharedRead: return "shared-read";
        case Site::SharedWrite: return "shared-write";
        case Site::SharedCopy: return "shared-copy";
        case Site::Dispatch: return "dispatch";
        case Site::Adapter: return "adapter";
    }
    return "?";
}

// What a step was, for the trace: a kind of point, a spin or a wait.
constexpr unsigned kSpinStep = 0x40;
constexpr unsigned kWaitStep = 0x41;
constexpr unsigned kChooseStep = 0x80;

const char* StepName(unsigned code) {
    if (code == kSpinStep) return "spin";
    if (code == kWaitStep) return "wait";
    return SiteName(static_cast<Site>(code));
}

enum class Status : std::uint8_t { Runnable, Blocked, Spinning, Finished };

struct Thread {
    unsigned id = 0;
    std::string name;
    Status status = Status::Runnable;
    bool (*ready)(void*) = nullptr;  // while Blocked
    void* context = nullptr;
    const void* spinOn = nullptr;    // while Spinning
    bool (*spinReady)(void*) = nullptr;  // while Spinning: what it waits for, if it said
    void* spinContext = nullptr;
    std::uint64_t spunAt = 0;        // while Spinning: the progress count when it last spun
    const char* place = "start";
    std::int64_t priority = 0;
    PendingOperation next;           // what it does when it next runs (systematic reduction)
    std::thread::id osId{};
    std::condition_variable turn;  // signalled when this thread is given the processor
};

thread_local Thread* tCurrent = nullptr;
thread_local bool tObserving = false;  // inside the everyStep checker: its own points are not steps

}  // namespace

const char* StrategyName(Strategy strategy) noexcept {
    switch (strategy) {
        case Strategy::Random: return "random";
        case Strategy::Priority: return "priority";
        case Strategy::Systematic: return "systematic";
    }
    return "?";
}

struct SeededScheduler::State {
    explicit State(const SeededOptions& o)
        : options(o),
          random(o.seed),
          spinConditions(o.exploration == nullptr || o.exploration->Options().leaveOutIdleSpinners) {}

    struct Recent {
        unsigned thread = 0;
        unsigned code = 0;
    };
    static constexpr std::size_t kRecentSteps = 24;

    SeededOptions options;
    Random random;
    // A spinner whose condition is false is not eligible: its next look would change nothing.
    const bool spinConditions;
    std::mutex mutex;
    // One thread runs at a time: all of them on the processor the run started on, so that a
    // switch wakes a thread on the same processor instead of another one that may be asleep.
    cpu_set_t attachedMask{};  // the attaching thread's own, restored at Detach
    cpu_set_t runMask{};
    bool pinned = false;
    std::vector<std::unique_ptr<Thread>> threads;  // by id; never shrinks during a run
    unsigned running = 0;
    bool anyRunning = false;
    // Written only under `mutex`; atomic so that Steps() may be read while the mutex is held.
    std::atomic<std::uint64_t> steps{0};
    std::uint64_t trace = 0xCBF29CE484222325ull;  // FNV-1a offset basis
    std::array<Recent, kRecentSteps> recent{};    // the last steps, oldest overwritten first
    // Steps taken by threads that were not spinning. A spinner is eligible again only once this
    // has moved past its last spin: whatever it waits for can only change through such a step, and
    // two spinners must never hand the processor back and forth while the holder waits.
    std::uint64_t progress = 0;
    unsigned spinRounds = 0;
    std::int64_t lowestPriority = 0;
    std::set<std::uint64_t> changeSteps;
    std::vector<Candidate> candidates;  // Systematic: the pool handed to the exploration

    bool Eligible(Thread& t) {
        switch (t.status) {
            case Status::Runnable:
                return true;
            case Status::Spinning:
                return progress > t.spunAt && (!spinConditions || !IdleSpinner(t));
            case Status::Blocked:
                return t.ready != nullptr && t.ready(t.context);
            case Status::Finished:
                return false;
        }
        return false;
    }

    // A spinner that said what it spins for, and for which that does not hold.
    static bool IdleSpinner(const Thread& t) { return t.spinReady != nullptr && !t.spinReady(t.spinContext); }

    void Fold(std::uint64_t value) {
        trace = (trace ^ value) * 0x100000001B3ull;  // FNV-1a prime
    }

    [[noreturn]] void Deadlock(const char* what) {
        const std::uint64_t now = steps.load(std::memory_order_relaxed);
        std::fprintf(stderr, "vesk scheduler: %s at step %llu (seed %llu, strategy %s)\n", what,
                     static_cast<unsigned long long>(now), static_cast<unsigned long long>(options.seed),
                     StrategyName(options.strategy));
        for (auto& t : threads) {
            const char* status = t->status == Status::Runnable ? "runnable"
                                 : t->status == Status::Blocked ? "blocked"
                                 : t->status == Status::Spinning ? "spinning"
                                                                 : "finished";
            std::fprintf(stderr, "  thread %u '%s': %s at %s\n", t->id, t->name.c_str(), status, t->place);
        }
        const std::uint64_t shown = std::min<std::uint64_t>(now, kRecentSteps);
        std::fprintf(stderr, "  last %llu steps:", static_cast<unsigned long long>(shown));
        for (std::uint64_t s = now - shown + 1; s <= now; ++s) {
            const Recent& r = recent[s % kRecentSteps];
            std::fprintf(stderr, " %u:%s", r.thread, StepName(r.code));
        }
        std::fprintf(stderr, "\n");
        if (options.stopNote) {
            std::fprintf(stderr, "%s\n", options.stopNote().c_str());
        }
        std::fflush(stderr);
        std::abort();
    }

    // Picks the thread to run next. `self` may stay when it is still runnable. A spinning thread
    // is as eligible as any other once another thread has made progress: spinning yields, and the
    // spinner looks at its word again whenever it is picked, as a processor would right after the
    // holder let go.
    Thread* Pick(Thread* self, bool selfMayStay) {
        std::vector<Thread*> pool;
        bool anyWorking = false;  // runnable or ready, not spinning
        unsigned idleSpinners = 0;
        for (auto& t : threads) {
            if (t.get() == self && !selfMayStay) continue;
            if (!Eligible(*t)) {
                if (spinConditions && t->status == Status::Spinning && progress > t->spunAt) ++idleSpinners;
                continue;
            }
            anyWorking = anyWorking || t->status != Status::Spinning;
            pool.push_back(t.get());
        }
        if (pool.empty()) return nullptr;
        if (!anyWorking) {
            // Only spinners: the lock holder cannot run. Allow a bounded number of rounds for
            // a holder that is itself about to become runnable through a spinner's progress.
            if (++spinRounds > options.maxSpinRounds) Deadlock("deadlock (every thread spins on a lock)");
        } else {
            spinRounds = 0;
        }

        if (options.strategy == Strategy::Systematic) {
            const bool mayStay = selfMayStay && self != nullptr && self->status == Status::Runnable;
            candidates.clear();
            for (Thread* t : pool) candidates.push_back({t->id, t->next});
            const unsigned chosen =
                options.exploration->PickThread(candidates, self != nullptr ? self->id : 0, mayStay, idleSpinners);
            return threads[chosen].get();
        }
        if (options.strategy == Strategy::Random) {
            if (selfMayStay && self != nullptr && self->status == Status::Runnable &&
                random.Unit() >= options.switchProbability) {
                return self;
            }
            return pool[random.Below(static_cast<unsigned>(pool.size()))];
        }
        // Priority: the highest priority runs; a change point demotes the running thread.
        if (changeSteps.count(steps.load(std::memory_order_relaxed)) != 0 && self != nullptr) {
            self->priority = --lowestPriority;
        }
        Thread* best = pool.front();
        for (Thread* t : pool) {
            if (t->priority > best->priority) best = t;  // ties keep the lower number
        }
        return best;
    }

    // Gives the processor to `next` and, unless `self` has finished, waits to get it back.
    void SwitchTo(Thread* self, Thread* next, std::unique_lock<std::mutex>& lock) {
        if (next != self) {
            if (next->status != Status::Finished) next->status = Status::Runnable;
            next->ready = nullptr;
            next->context = nullptr;
            running = next->id;
            next->turn.notify_one();
        } else {
            self->status = Status::Runnable;
            self->ready = nullptr;
            self->context = nullptr;
        }
        if (self != nullptr && self->status != Status::Finished) {
            self->turn.wait(lock, [&] { return running == self->id; });
        }
    }

    void Step(const Thread& self, unsigned code) {
        const std::uint64_t now = steps.load(std::memory_order_relaxed) + 1;
        steps.store(now, std::memory_order_relaxed);
        Fold((std::uint64_t{self.id} << 8) | code);
        if (code != kSpinStep) ++progress;
        recent[now % kRecentSteps] = {self.id, code};
        if (now > options.maxSteps) Deadlock("livelock (step limit reached)");
    }

    Thread* Add(std::string name) {
        auto t = std::make_unique<Thread>();
        t->id = static_cast<unsigned>(threads.size());
        t->name = std::move(name);
        t->priority = static_cast<std::int64_t>(random.Next() >> 16) + 1;
        threads.push_back(std::move(t));
        return threads.back().get();
    }

    // Runs the everyStep checker, if any, for the thread about to take a step. Only the running
    // thread gets here, and the scheduler's mutex is not held.
    void Observe() {
        if (!options.everyStep || tObserving) return;
        tObserving = true;
        options.everyStep();
        tObserving = false;
    }
};

std::string CheckOptions(const SeededOptions& options) {
    if (!(options.switchProbability > 0.0 && options.switchProbability <= 1.0))
        return "switchProbability must be in (0, 1]";
    if (options.strategy == Strategy::Priority && options.expectedSteps == 0)
        return "expectedSteps must be positive for the priority strategy";
    if (options.maxSteps == 0) return "maxSteps must be positive";
    if (options.maxSpinRounds == 0) return "maxSpinRounds must be positive";
    if ((options.strategy == Strategy::Systematic) != (options.exploration != nullptr))
        return "the systematic strategy, and only it, needs an exploration";
    return {};
}

SeededScheduler::SeededScheduler(const SeededOptions& options) : state_(std::make_unique<State>(options)) {
    if (auto problem = CheckOptions(options); !problem.empty()) {
        std::fprintf(stderr, "vesk scheduler: bad options: %s\n", problem.c_str());
        std::abort();
    }
    if (options.strategy == Strategy::Priority) {
        for (unsigned i = 0; i < options.changePoints; ++i) {
            state_->changeSteps.insert(1 + state_->random.Next() % options.expectedSteps);
        }
    }
}

SeededScheduler::~SeededScheduler() = default;

void SeededScheduler::Attach(std::string name) {
    std::unique_lock lock(state_->mutex);
    Thread* t = state_->Add(std::move(name));
    t->osId = std::this_thread::get_id();
    state_->running = t->id;
    state_->anyRunning = true;
    tCurrent = t;
    const int cpu = sched_getcpu();
    if (cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &state_->attachedMask) == 0) {
        CPU_ZERO(&state_->runMask);
        CPU_SET(cpu, &state_->runMask);
        state_->pinned = pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &state_->runMask) == 0;
    }
}

void SeededScheduler::Detach() {
    std::unique_lock lock(state_->mutex);
    Thread* self = tCurrent;
    for (auto& t : state_->threads) {
        if (t.get() != self && t->status != Status::Finished) state_->Deadlock("detach with threads still alive");
    }
    if (self != nullptr) self->status = Status::Finished;
    state_->anyRunning = false;
    tCurrent = nullptr;
    if (state_->pinned) (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &state_->attachedMask);
}

std::uint64_t SeededScheduler::Steps() const noexcept { return state_->steps.load(std::memory_order_relaxed); }

std::uint64_t SeededScheduler::Seed() const noexcept { return state_->options.seed; }

Strategy SeededScheduler::StrategyInUse() const noexcept { return state_->options.strategy; }

std::uint64_t SeededScheduler::TraceHash() const noexcept {
    std::unique_lock lock(state_->mutex);
    return state_->trace;
}

void SeededScheduler::Point(Site site) noexcept { PointOn(site, nullptr); }

void SeededScheduler::PointOn(Site site, const void* object) noexcept {
    Thread* self = tCurrent;
    if (self == nullptr || tObserving) return;  // not a thread of this schedule, or its checker
    state_->Observe();
    std::unique_lock lock(state_->mutex);
    self->place = SiteName(site);
    // A copy's second half is what may tear: never treated as independent.
    self->next = {site, object, object == nullptr || site == Site::SharedCopy};
    state_->Step(*self, static_cast<unsigned>(site));
    Thread* next = state_->Pick(self, true);
    state_->SwitchTo(self, next != nullptr ? next : self, lock);
}

void SeededScheduler::Spin(const void* on) noexcept { SpinUntil(on, nullptr, nullptr); }

void SeededScheduler::SpinUntil(const void* on, bool (*ready)(void* context), void* context) noexcept {
    Thread* self = tCurrent;
    if (self == nullptr || tObserving) {
        std::this_thread::yield();
        return;
    }
    state_->Observe();
    std::unique_lock lock(state_->mutex);
    self->place = "spinning";
    self->status = Status::Spinning;
    // Spinning on a lock whose acquire named it is that acquire tried again; any other spin
    // (the cancel spin lock, a flag, a yield) goes on into code no point names.
    const PendingOperation& acquire = self->next;
    if (acquire.site != Site::SpinAcquire || acquire.global || acquire.object != on) self->next = PendingOperation{};
    self->spinOn = on;
    self->spinReady = ready;
    self->spinContext = context;
    state_->Step(*self, kSpinStep);
    self->spunAt = state_->progress;
    Thread* next = state_->Pick(self, false);
    if (next == nullptr) state_->Deadlock("deadlock (a thread spins, and no other thread can run to end it)");
    state_->SwitchTo(self, next, lock);
    self->spinOn = nullptr;
    self->spinReady = nullptr;
    self->spinContext = nullptr;
}

void SeededScheduler::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           bool (*ready)(void* context), void* context) noexcept {
    Thread* self = tCurrent;
    if (self == nullptr) {
        cv.wait(lock, [&] { return ready(context); });
        return;
    }
    Block(lock, ready, context, false);
}

bool SeededScheduler::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                bool (*ready)(void* context), void* context,
                                std::chrono::steady_clock::time_point deadline) noexcept {
    Thread* self = tCurrent;
    if (self == nullptr) return cv.wait_until(lock, deadline, [&] { return ready(context); });
    return Block(lock, ready, context, true);
}

bool SeededScheduler::Block(std::unique_lock<std::mutex>& lock, bool (*ready)(void* context), void* context,
                            bool timed) noexcept {
    Thread* self = tCurrent;
    while (!ready(context)) {
        lock.unlock();
        state_->Observe();
        {
            std::unique_lock own(state_->mutex);
            self->place = "waiting";
            self->status = Status::Blocked;
            self->next = PendingOperation{};
            self->ready = ready;
            self->context = context;
            state_->Step(*self, kWaitStep);
            Thread* next = state_->Pick(self, false);
            if (next == nullptr) {
                // Nobody else can run; the condition may have become true meanwhile.
                self->status = Status::Runnable;
                self->ready = nullptr;
                if (!ready(context)) {
                    if (timed) {
                        lock.lock();
                        return false;  // the deadline is reached: nothing else can happen first
                    }
                    state_->Deadlock("deadlock (every thread is blocked)");
                }
            } else {
                state_->SwitchTo(self, next, own);
            }
        }
        lock.lock();
    }
    return true;
}

void SeededScheduler::Wake(std::condition_variable& cv) noexcept {
    // Blocked threads of the schedule are found by their conditions; others wait on `cv`.
    cv.notify_all();
}

std::thread SeededScheduler::Spawn(std::string name, std::function<void()> body) {
    Thread* t;
    {
        std::unique_lock lock(state_->mutex);
        t = state_->Add(std::move(name));
    }
    State* state = state_.get();
    std::thread thread([state, t, body = std::move(body)] {
        tCurrent = t;
        if (state->pinned) (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &state->runMask);
        {
            std::unique_lock lock(state->mutex);
            t->turn.wait(lock, [&] { return state->anyRunning && state->running == t->id; });
            // What it does before its first point counts for the spinners, as its end does.
            ++state->progress;
        }
        body();
        std::unique_lock lock(state->mutex);
        t->status = Status::Finished;
        t->place = "finished";
        tCurrent = nullptr;
        ++state->progress;  // whatever it did since its last point counts for the spinners
        Thread* next = state->Pick(t, false);
        if (next != nullptr) {
            state->SwitchTo(t, next, lock);
        } else {
            for (auto& other : state->threads) {
                if (other->status != Status::Finished) state->Deadlock("deadlock (last runnable thread ended)");
            }
        }
    });
    {
        std::unique_lock lock(state_->mutex);
        t->osId = thread.get_id();
    }
    return thread;
}

void SeededScheduler::Join(std::thread& thread) noexcept {
    Thread* self = tCurrent;
    if (self != nullptr) {
        Thread* target = nullptr;
        {
            std::unique_lock lock(state_->mutex);
            for (auto& t : state_->threads) {
                if (t->osId == thread.get_id()) target = t.get();
            }
        }
        if (target != nullptr) {
            std::mutex local;
            std::condition_variable unused;
            std::unique_lock lock(local);
            Wait(lock, unused, [](void* c) { return static_cast<Thread*>(c)->status == Status::Finished; },
                 target);
        }
    }
    thread.join();
}

unsigned SeededScheduler::Choose(unsigned choices) noexcept {
    std::unique_lock lock(state_->mutex);
    const unsigned chosen = state_->options.exploration != nullptr ? state_->options.exploration->PickValue(choices)
                                                                   : state_->random.Below(choices);
    state_->Fold((std::uint64_t{choices} << 32) | (kChooseStep << 24) | chosen);
    return chosen;
}

SeededRun::SeededRun(const SeededOptions& options, std::string mainName) : scheduler_(options) {
    Install(&scheduler_);
    scheduler_.Attach(std::move(mainName));
}

SeededRun::~SeededRun() {
    scheduler_.Detach();
    Install(nullptr);
}

}  // namespace vesk::nt::sched

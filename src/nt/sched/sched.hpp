// The scheduler layer: every synchronisation point of the stand-in and every blocking wait goes
// through here, so that a seeded scheduler can decide who runs next. In free-running mode the
// points cost nothing and waits are plain condition-variable waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::nt::sched {

enum class Site : std::uint8_t {
    SpinAcquire,
    SpinRelease,
    Interlocked,
    ListOperation,
    EventSet,
    EventReset,
    EventWait,
    CancelSwap,
    IrpComplete,
    SharedRead,
    SharedWrite,
    SharedCopy,  // between the two halves of a copy of memory
    Dispatch,    // a request about to reach the driver
    Adapter,     // a simulated adapter about to act
};

// The scheduler in force. The free-running one is the default.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void Point(Site site) noexcept = 0;
    // A point whose operation touches `object` (a lock, a field, an event): a systematic search
    // may then treat it as independent of operations on other objects. Unknown: Point(site).
    virtual void PointOn(Site site, const void* object) noexcept {
        (void)object;
        Point(site);
    }
    virtual void Spin(const void* on) noexcept = 0;
    // Spin once, waiting for ready(context): a seeded scheduler gives the thread the processor
    // again only once it holds, since until then the thread's next look changes nothing. The
    // condition reads only what its callers may read from any thread at any time (atomics).
    virtual void SpinUntil(const void* on, bool (*ready)(void* context), void* context) noexcept {
        (void)ready;
        (void)context;
        Spin(on);
    }
    // Blocks until ready(context) is true. `lock` is held on entry and on return; `cv` is the
    // condition variable that Wake() is given by whoever makes the condition true.
    virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      bool (*ready)(void* context), void* context) noexcept = 0;
    // Like Wait, but gives up at `deadline`; returns ready(context) as last seen. A seeded
    // scheduler may treat the deadline as virtual time.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           bool (*ready)(void* context), void* context,
                           std::chrono::steady_clock::time_point deadline) noexcept = 0;
    virtual void Wake(std::condition_variable& cv) noexcept = 0;
    // Threads that run stand-in or driver code are started here, so the scheduler knows them.
    virtual std::thread Spawn(std::string name, std::function<void()> body) = 0;
    // Waits for a thread started with Spawn to end, letting the others run meanwhile.
    virtual void Join(std::thread& thread) noexcept = 0;
    // A choice the scheduler may make for a simulated part (adapter completion timing, ...):
    // returns a value in [0, choices). Free-running: 0 unless a part seeds its own randomness.
    virtual unsigned Choose(unsigned choices) noexcept = 0;
};

Scheduler& Current() noexcept;
// Installs `scheduler` (nullptr restores the free-running one). Only between machines.
void Install(Scheduler* scheduler) noexcept;

namespace detail {
// The installed scheduler, null while the free-running one is in force.
extern std::atomic<Scheduler*> installed;
}  // namespace detail

// The free-running scheduler's points do nothing, so a point asks only whether another scheduler
// is installed; an installed one sees every point, as through Current().
inline void Point(Site site) noexcept {
    if (Scheduler* scheduler = detail::installed.load(std::memory_order_acquire)) scheduler->Point(site);
}
inline void Point(Site site, const void* object) noexcept {
    if (Scheduler* scheduler = detail::installed.load(std::memory_order_acquire)) {
        scheduler->PointOn(site, object);
    }
}
inline void Spin(const void* on) noexcept { Current().Spin(on); }
template <typename Ready>
void SpinUntil(const void* on, Ready ready) noexcept {
    Current().SpinUntil(
        on, [](void* context) { return (*static_cast<Ready*>(context))(); }, &ready);
}
inline void Wake(std::condition_variable& cv) noexcept { Current().Wake(cv); }
inline std::thread Spawn(std::string name, std::function<void()> body) {
    return Current().Spawn(std::move(name), std::move(body));
}

inline void Join(std::thread& thread) noexcept { Current().Join(thread); }

template <typename Ready>
void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready) noexcept {
    Current().Wait(
        lock, cv, [](void* context) { return (*static_cast<Ready*>(context))(); }, &ready);
}

template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::chrono::steady_clock::time_point deadline, Ready ready) noexcept {
    return Current().WaitUntil(
        lock, cv, [](void* context) { return (*static_cast<Ready*>(context))(); }, &ready, deadline);
}

}  // namespace vesk::nt::sched

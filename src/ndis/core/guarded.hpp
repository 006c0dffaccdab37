// State reachable only under its lock: With hands the value to a function while the mutex is
// held; WaitThen waits (through the scheduler) until a condition on the value holds. Code running
// under the lock never reaches a scheduling point, so the seeded scheduler never switches while a
// stand-in mutex is held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <typename F>
    decltype(auto) With(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <typename F>
    decltype(auto) With(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    // Waits until ready(value) holds, then runs f(value) in the same hold of the lock.
    template <typename Ready, typename F>
    decltype(auto) WaitThen(Ready ready, F&& f) {
        std::unique_lock lock(mutex_);
        nt::sched::Wait(lock, changed_, [&] { return ready(value_); });
        return std::forward<F>(f)(value_);
    }

    // Wakes every WaitThen; called under the lock (from inside With) after a change they may wait for.
    void WakeWaiters() noexcept { nt::sched::Wake(changed_); }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    T value_{};
};

}  // namespace vesk::ndis::detail

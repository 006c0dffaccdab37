// State reachable only under its lock: With hands the value to a function while the mutex is
// held; WaitThen waits (through the scheduler) until a condition on the value holds. Code running
// under the lock never reaches a scheduling point, so the seeded scheduler never switches while a
// stand-in mutex is held.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "nt/io/completion.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::ndis::detail {

// Reports a stand-in wait that has lasted longer than `limit`; `pending` says what it waits for.
void ReportWaitLimitPassed(const std::string& pending, nt::io::WaitLimit limit);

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

    // Waits until ready(value) holds, then runs f(value) in the same hold of the lock. A wait
    // longer than the I/O manager's wait limit is reported ("ndis.wait-limit-passed", with what
    // awaited(value) says, under the lock, is still pending); when the report is only recorded,
    // the wait goes on.
    template <typename Awaited, typename Ready, typename F>
    decltype(auto) WaitThen(Awaited awaited, Ready ready, F&& f) {
        std::unique_lock lock(mutex_);
        const auto holds = [&] { return ready(value_); };
        const nt::io::WaitLimit limit = nt::io::DefaultWaitLimit();
        if (limit == nt::io::kNoWaitLimit) {
            nt::sched::Wait(lock, changed_, holds);
        } else if (!nt::sched::WaitUntil(lock, changed_, std::chrono::steady_clock::now() + limit, holds)) {
            std::string pending = awaited(value_);
            lock.unlock();
            ReportWaitLimitPassed(pending, limit);
            lock.lock();
            nt::sched::Wait(lock, changed_, holds);
        }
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

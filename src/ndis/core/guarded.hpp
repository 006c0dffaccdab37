// State reachable only under its lock: With hands the value to a function while the lock is
// held; WaitThen waits (through the scheduler) until a condition on the value holds. Code running
// under the lock never reaches a scheduling point, so the seeded scheduler never switches while it
// is held. The lock is a short one (a holder that finds no waiter takes no mutex); waiters sleep
// under a mutex of their own, which a wake takes only when one has counted itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "nt/core/short_lock.hpp"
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
        const Hold hold(*this);
        return std::forward<F>(f)(value_);
    }
    template <typename F>
    decltype(auto) With(F&& f) const {
        const Hold hold(*this);
        return std::forward<F>(f)(value_);
    }

    // Waits until ready(value) holds, then runs f(value) in the same hold of the lock. A wait
    // longer than the I/O manager's wait limit is reported ("ndis.wait-limit-passed", with what
    // awaited(value) says, under the lock, is still pending); when the report is only recorded,
    // the wait goes on.
    template <typename Awaited, typename Ready, typename F>
    decltype(auto) WaitThen(Awaited awaited, Ready ready, F&& f) {
        std::unique_lock wait(waitLock_);
        lock_.lock();
        ++waiters_;
        lock_.unlock();
        // A wake still owed keeps the waiter: its waker touches this object until it has given it.
        const auto holds = [&] {
            std::lock_guard look(lock_);
            return ready(value_) && wakesOwed_ == 0;
        };
        const nt::io::WaitLimit limit = nt::io::DefaultWaitLimit();
        bool reported = limit == nt::io::kNoWaitLimit;
        for (;;) {
            if (reported) {
                nt::sched::Wait(wait, changed_, holds);
            } else if (!nt::sched::WaitUntil(wait, changed_, std::chrono::steady_clock::now() + limit, holds)) {
                std::string pending;
                {
                    std::lock_guard look(lock_);
                    pending = awaited(value_);
                }
                wait.unlock();
                ReportWaitLimitPassed(pending, limit);
                wait.lock();
                reported = true;
                continue;
            }
            // The condition held when looked at; it must still hold in the hold that runs f.
            lock_.lock();
            if (ready(value_) && wakesOwed_ == 0) break;
            lock_.unlock();
        }
        --waiters_;
        wait.unlock();  // before f: a wake that f asks for takes it
        const Hold hold(*this, std::adopt_lock);
        return std::forward<F>(f)(value_);
    }

    // Wakes every WaitThen; called under the lock (from inside With) after a change they may wait
    // for. The wake is given when that hold ends, and only if someone waits.
    void WakeWaiters() noexcept {
        if (waiters_ != 0) wakeDue_ = true;
    }

private:
    // A hold of the lock; at its end, the wake asked for in it.
    class Hold {
    public:
        explicit Hold(const Guarded& guarded) : guarded_(guarded) { guarded_.lock_.lock(); }
        Hold(const Guarded& guarded, std::adopt_lock_t) : guarded_(guarded) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { guarded_.Release(); }

    private:
        const Guarded& guarded_;
    };

    void Release() const noexcept {
        if (!wakeDue_) [[likely]] {
            lock_.unlock();
            return;
        }
        wakeDue_ = false;
        ++wakesOwed_;
        lock_.unlock();
        // Under the wait lock: a waiter that found the condition false is asleep or has not
        // looked yet, and none returns before the owed wake is given.
        std::lock_guard wait(waitLock_);
        {
            std::lock_guard hold(lock_);
            --wakesOwed_;
        }
        nt::sched::Wake(changed_);
    }

    // Lock order: waitLock_, then lock_.
    mutable nt::ShortLock lock_;
    mutable std::mutex waitLock_;
    mutable std::condition_variable changed_;  // waited on under waitLock_
    unsigned waiters_ = 0;                     // guarded by lock_: threads in WaitThen
    mutable unsigned wakesOwed_ = 0;           // guarded by lock_: wakes asked for and not yet given
    mutable bool wakeDue_ = false;             // guarded by lock_: asked for in the current hold
    T value_{};
};

}  // namespace vesk::ndis::detail

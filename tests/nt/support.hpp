// Helpers shared by the NT core tests.
#pragma once

#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/spin_lock.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace vesk::nt::testing {

// A pool tag from its four characters in memory order: PoolTag("Ddk ").
constexpr ULONG PoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// The rules a capture saw, in order.
inline std::vector<std::string> Rules(const verifier::Capture& capture) {
    std::vector<std::string> rules;
    for (const verifier::Violation& v : capture.Violations()) {
        rules.push_back(v.rule);
    }
    return rules;
}

// Puts the calling thread back to PASSIVE_LEVEL with no lock held and forgets lock order, after
// a faulty routine left it otherwise.
inline void ResetThread() {
    spin::AbandonHeld();
    SetCurrentIrql(PASSIVE_LEVEL);
    locks::ResetOrderHistory();
}

// A free-running scheduler that also counts the threads blocked in a wait and the wakes given,
// so that a test can wait until a thread is really waiting instead of sleeping.
class WaitObserver final : public sched::Scheduler {
public:
    WaitObserver() : base_(sched::Current()) { sched::Install(this); }
    ~WaitObserver() override { sched::Install(nullptr); }
    WaitObserver(const WaitObserver&) = delete;
    WaitObserver& operator=(const WaitObserver&) = delete;

    // Blocks the caller until `count` threads are inside a wait.
    void AwaitWaiters(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_.load() >= count; });
    }
    int Waiting() const { return waiting_.load(); }
    int Wakes() const { return wakes_.load(); }

    void Point(sched::Site site) noexcept override { base_.Point(site); }
    void Spin(const void* on) noexcept override { base_.Spin(on); }
    void SpinUntil(const void* on, bool (*ready)(void*), void* context) noexcept override {
        base_.SpinUntil(on, ready, context);
    }
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
              void* context) noexcept override {
        Entered();
        base_.Wait(lock, cv, ready, context);
        Left();
    }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
                   void* context, std::chrono::steady_clock::time_point deadline) noexcept override {
        Entered();
        bool result = base_.WaitUntil(lock, cv, ready, context, deadline);
        Left();
        return result;
    }
    void Wake(std::condition_variable& cv) noexcept override {
        ++wakes_;
        base_.Wake(cv);
    }
    std::thread Spawn(std::string name, std::function<void()> body) override {
        return base_.Spawn(std::move(name), std::move(body));
    }
    void Join(std::thread& thread) noexcept override { base_.Join(thread); }
    unsigned Choose(unsigned choices) noexcept override { return base_.Choose(choices); }

private:
    // The caller holds its own wait lock here, which the waiter gives up only inside the wait;
    // a set that needs that lock therefore runs after the waiter really waits.
    void Entered() {
        std::lock_guard guard(mutex_);
        ++waiting_;
        changed_.notify_all();
    }
    void Left() {
        std::lock_guard guard(mutex_);
        --waiting_;
    }

    sched::Scheduler& base_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> waiting_{0};
    std::atomic<int> wakes_{0};
};

}  // namespace vesk::nt::testing

// I/O completion ports: a queue of finished requests that a requester reaps in batches, so that a
// reader keeps many reads parked and takes their ends without one wake-up per request. A request
// whose Completion is routed to a port (Completion::Route) is posted there when it finishes,
// whatever its outcome; the Completion itself is the queue entry, so posting never allocates.
// Entries come out in the order they were posted.
#pragma once

#include <ntddk.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <span>

#include "nt/core/short_lock.hpp"

namespace vesk::nt::io {

class Completion;

class CompletionPort {
public:
    CompletionPort() = default;
    // Entries still queued are dropped (their Completions stay their owners').
    ~CompletionPort();
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    // Takes up to out.size() finished requests, oldest first, waiting until at least one is there
    // or `deadline` passes: how many were taken. PASSIVE_LEVEL when it may wait.
    std::size_t Dequeue(std::span<Completion*> out, std::chrono::steady_clock::time_point deadline);
    std::size_t Queued() const;
    // Entries posted since the port was made, taken or not.
    std::uint64_t Posted() const noexcept { return postedCount_.load(std::memory_order_acquire); }

    // Completion side.
    void Post(Completion& done) noexcept;
    // Takes `done` out of the queue if it is there (its owner is going away).
    void Withdraw(Completion& done) noexcept;

private:
    static void WakeReapers(void* self) noexcept;

    // The queue is under a short lock, so that posting an entry takes no mutex; reapers sleep
    // under waitLock_, which a post takes only to wake them. Lock order: waitLock_, then lock_.
    mutable ShortLock lock_;
    std::mutex waitLock_;
    std::condition_variable posted_;   // waited on under waitLock_
    std::condition_variable settled_;  // the wake put off to the end of a processor's routine has run
    bool wakeDeferred_ = false;        // guarded by lock_
    Completion* head_ = nullptr;  // guarded by lock_, linked through Completion::nextPosted_
    Completion* tail_ = nullptr;  // guarded by lock_
    std::size_t queued_ = 0;      // guarded by lock_
    std::atomic<std::uint64_t> postedCount_{0};
};

}  // namespace vesk::nt::io

// What a requester waits on for one I/O request: done or not, and the final status and
// Information. The requester owns it; the I/O manager fills it in when the request's IRP is freed
// (completed and every cancel routine returned). One request at a time.
//
// Waits have a limit, so that a request that never completes stops the run with a report of what
// is still pending instead of hanging it: "io.request-never-completed", naming every IRP not yet
// finished (major function, issue number, the handles of its file object) and the one waited for.
#pragma once

#include <ntddk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "nt/core/short_lock.hpp"

namespace vesk::nt::io {

class CompletionPort;

using WaitLimit = std::chrono::milliseconds;
// No limit at all.
inline constexpr WaitLimit kNoWaitLimit = WaitLimit::max();
// What a wait whose limit passed returns when a verifier capture let the run go on
// (STATUS_IO_TIMEOUT); the request is still in flight.
inline constexpr NTSTATUS kWaitLimitPassed = static_cast<NTSTATUS>(0xC00000B5L);

// The limit of every wait that names none: 60 s unless set, generous enough never to pass for a
// request that completes, even on a loaded machine. Process-wide.
WaitLimit DefaultWaitLimit() noexcept;
void SetDefaultWaitLimit(WaitLimit limit) noexcept;

// A report of the IRPs still pending (see above); `waitedOn` marks the one a requester waits for.
std::string DescribePendingRequests(const class Completion* waitedOn);

struct IoOutcome {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

class Completion {
public:
    Completion() = default;
    // Waits for a request still in flight on it: the I/O manager writes here until then.
    ~Completion();
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    bool InFlight() const;
    bool Done() const;
    // Blocks until the request has finished, or until `limit` (none: DefaultWaitLimit()) has
    // passed: then "io.request-never-completed" is reported and, if the run goes on, the outcome
    // is {kWaitLimitPassed, 0} with the request still in flight. PASSIVE_LEVEL.
    IoOutcome Wait(std::optional<WaitLimit> limit = std::nullopt);
    // The outcome once Done(); before that, STATUS_PENDING.
    IoOutcome Outcome() const;

    // Sends the end of the next requests to `port` under `key`, with `context` for the reaper to
    // find its own record by (port nullptr: to nobody but a waiter). False, and nothing changed,
    // while a request is in flight on it. The port must outlive every request routed to it.
    bool Route(CompletionPort* port, ULONG_PTR key, void* context);
    // As Route set them; read by the reaper after it has taken this from the port.
    ULONG_PTR Key() const noexcept { return key_; }
    void* Context() const noexcept { return context_; }

    // I/O manager side. Begin fails (false) when a request is already in flight on it.
    bool Begin();
    // Records the outcome and wakes the waiter. The Completion may be gone once this returns.
    void Finish(IoOutcome outcome);

private:
    // The state is under a short lock: a request that nobody waits on (one reaped from a port)
    // never takes a mutex. A waiter sleeps under waitLock_, which Finish takes only when one has
    // counted itself. Lock order: waitLock_, then lock_.
    bool FinishedLocked() const noexcept { return !inFlight_ && !wakeOwed_ && posting_ == 0; }

    mutable ShortLock lock_;
    std::mutex waitLock_;
    std::condition_variable changed_;  // waited on under waitLock_
    bool inFlight_ = false;  // guarded by lock_
    bool done_ = false;      // guarded by lock_
    IoOutcome outcome_;      // guarded by lock_; read by a port's reaper after it dequeued this
    CompletionPort* port_ = nullptr;  // guarded by lock_; changed only with no request in flight
    ULONG_PTR key_ = 0;               // likewise
    void* context_ = nullptr;         // likewise
    unsigned waiters_ = 0;            // guarded by lock_: threads waiting on changed_
    // Guarded by lock_: Finish found a waiter and has still to wake it; until then no waiter
    // returns, so Finish may still touch waitLock_ and changed_.
    bool wakeOwed_ = false;
    // Guarded by lock_: Finish calls that have still to post this to the port, with the short
    // lock released; until they have, no waiter returns and the destructor waits.
    unsigned posting_ = 0;

    friend class CompletionPort;
    Completion* nextPosted_ = nullptr;  // guarded by the port's lock
    // Queued and not yet taken: written under the port's lock; read without it by the owner's
    // destructor, which then touches the port only for an entry still queued.
    std::atomic<bool> posted_{false};
};

}  // namespace vesk::nt::io

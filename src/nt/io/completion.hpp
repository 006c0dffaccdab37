// What a requester waits on for one I/O request: done or not, and the final status and
// Information. The requester owns it; the I/O manager fills it in when the request's IRP is freed
// (completed, dispatch returned, every cancel routine returned). One request at a time.
#pragma once

#include <ntddk.h>

#include <condition_variable>
#include <mutex>

namespace vesk::nt::io {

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
    // Blocks until the request has finished. PASSIVE_LEVEL.
    IoOutcome Wait();
    // The outcome once Done(); before that, STATUS_PENDING.
    IoOutcome Outcome() const;

    // I/O manager side. Begin fails (false) when a request is already in flight on it.
    bool Begin();
    // Records the outcome and wakes the waiter. The Completion may be gone once this returns.
    void Finish(IoOutcome outcome);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool inFlight_ = false;  // guarded by lock_
    bool done_ = false;      // guarded by lock_
    IoOutcome outcome_;      // guarded by lock_
};

}  // namespace vesk::nt::io

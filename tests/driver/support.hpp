// Helpers for the driver's frame and handle-life scenarios: the driver's pool blocks, its record
// of a handle, opens and handle ends through the bench that report what the dispatch routine
// returned and how the request ended, and a scheduler that lets a test follow one thread.
#pragma once

#include <ndis.h>
#include <ntddk.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adapters/scripted/scripted_adapter.hpp"
#include "client/client.hpp"
#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"
#include "testbench/driver_record.hpp"
#include "vesx.h"

namespace vesk::driver_test {

// Pool blocks carrying the driver's tag ("Ddk ").
std::size_t DriverBlocks();

// Polls `condition` until it holds; false when it still does not after a minute, so that a fault
// fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& condition);

// A frame of `length` bytes (at least 14) from the adapter's point of view: broadcast destination,
// a made-up source, type 0x0800, then a pattern.
std::vector<std::uint8_t> Frame(std::size_t length);

// The packet-filter sets the adapter was given, oldest first.
std::vector<adapters::OidCall> FilterSets(const adapters::ScriptedAdapter& adapter);

// The driver's record of an open handle (its file object's FsContext).
using vesk::testbench::ContextOf;

// An OID_BUFFER for `oid` with room for `length` information bytes, holding `value` in the first
// four (when there are four).
std::vector<std::uint8_t> OidBuffer(ULONG oid, ULONG length, ULONG value = 0);
// The first four information bytes of an OID_BUFFER.
ULONG OidValue(std::span<const std::uint8_t> oidBuffer);
// IOCTL_SET_OID of OID_GEN_CURRENT_PACKET_FILTER on a raw handle.
NTSTATUS SetPacketFilter(client::Handle handle, ULONG filter);

// A body run on a thread started through the scheduler, joined at the latest when this goes.
class Background {
public:
    explicit Background(std::function<void()> body);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool Done() const noexcept { return done_.load(std::memory_order_acquire); }
    void Join();

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// What a request's dispatch routine returned and how the request ended.
struct RequestResult {
    NTSTATUS returned = STATUS_PENDING;  // what the dispatch routine returned
    bool completedOnReturn = false;      // the request was completed when the routine returned
    client::IoStatus outcome;            // the status and Information it was completed with
};

// An open of "\Device\vesk" as `who`, through the bench: what DispatchCreate returned, and the
// handle or the status the create completed with. `afterReturn`, when given, runs on this thread
// once DispatchCreate has returned and before the open waits for the create: there a test
// finishes what the create pended on. An open refused before the driver has no create.
struct ObservedOpen {
    std::optional<testbench::DispatchReturn> create;
    client::Result<client::Handle> handle = client::Result<client::Handle>::Failure(STATUS_PENDING);
};
ObservedOpen OpenObserved(testbench::Bench& bench,
                          const std::function<void(const testbench::DispatchReturn&)>& afterReturn = {},
                          client::Identity who = client::Identity::Administrator);

// The end of a handle, step by step, as a client makes it: it holds the handle's file object
// (testbench::HeldFile), so that the file object and the driver's record stay after the last
// handle is closed, and it reports what the cleanup and close dispatch routines returned.
// Without Close, destroying it drops the reference and the close goes out then.
class FileEnd {
public:
    explicit FileEnd(client::Handle handle);
    FileEnd(const FileEnd&) = delete;
    FileEnd& operator=(const FileEnd&) = delete;

    POPEN_CONTEXT Context() const noexcept { return context_; }

    // Closes the handle, which must be the last of its file object: the cleanup request goes out
    // and is waited for, as CloseHandle does. `afterReturn`, when given, runs on this thread once
    // the dispatch routine has returned and before the wait: there a test finishes what the
    // request pended on, knowing whether the request was already complete when the routine returned.
    RequestResult Cleanup(const std::function<void()>& afterReturn = {});
    // A device-control request on the file object, as one the I/O manager had already started when
    // the last handle was closed. Returns what the dispatch routine returned.
    NTSTATUS Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                     client::Overlapped& done);
    // Drops the last reference on the file object, so that the close request goes out on this
    // thread, and waits for it; throws when a request still held the file object and the close
    // went out elsewhere. `afterReturn` as for Cleanup.
    RequestResult Close(const std::function<void()>& afterReturn = {});

private:
    client::Handle handle_;
    testbench::HeldFile held_;
    POPEN_CONTEXT context_ = nullptr;
    bool closed_ = false;
};

// A free-running scheduler through which a test watches threads without sleeping: it follows one
// thread and sees when that thread is blocked in a wait, and it stops whichever thread first
// passes a chosen sequence of points. Install it before the machine is built and destroy it after
// the machine is gone.
class ThreadWatch final : public nt::sched::Scheduler {
public:
    ThreadWatch();
    ~ThreadWatch() override;
    ThreadWatch(const ThreadWatch&) = delete;
    ThreadWatch& operator=(const ThreadWatch&) = delete;

    // The calling thread becomes the followed one, until it calls Unfollow.
    void Follow();
    void Unfollow();
    // Blocks until the followed thread is inside a blocking wait that it entered after the
    // `dispatches`-th of its requests reached a driver: false when it unfollows first.
    bool AwaitFollowedWaiting(unsigned dispatches);

    // The first thread to pass the sites of `sequence` in this order (other points in between)
    // stops at the last of them, until Resume.
    void PauseAt(std::vector<nt::sched::Site> sequence);
    // Blocks until a thread has stopped there: false when the followed thread unfollows first.
    bool AwaitPaused();
    void Resume();

    void Point(nt::sched::Site site) noexcept override;
    void Spin(const void* on) noexcept override { base_.Spin(on); }
    void SpinUntil(const void* on, bool (*ready)(void*), void* context) noexcept override {
        base_.SpinUntil(on, ready, context);
    }
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
              void* context) noexcept override;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
                   void* context, std::chrono::steady_clock::time_point deadline) noexcept override;
    void Wake(std::condition_variable& cv) noexcept override { base_.Wake(cv); }
    std::thread Spawn(std::string name, std::function<void()> body) override {
        return base_.Spawn(std::move(name), std::move(body));
    }
    void Join(std::thread& thread) noexcept override { base_.Join(thread); }
    unsigned Choose(unsigned choices) noexcept override { return base_.Choose(choices); }

private:
    bool Followed() const noexcept {
        return followed_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }
    void SetWaiting(bool waiting);

    nt::sched::Scheduler& base_;
    std::atomic<std::thread::id> followed_{};
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::vector<nt::sched::Site> sequence_;
    std::uint64_t arming_ = 0;  // counts PauseAt calls, so that each thread restarts its matching
    bool paused_ = false;
    bool released_ = false;
    unsigned dispatches_ = 0;   // the followed thread's requests that reached a driver
    bool waiting_ = false;      // the followed thread is inside a wait ...
    unsigned waitedAfter_ = 0;  // ... entered after this many of its dispatches
    bool unfollowed_ = false;
};

}  // namespace vesk::driver_test

/*
 * These helpers build raw frames and OID buffers, send requests while recording what their
 * dispatch routines returned, and wrap the current scheduler so a test can observe or stop a
 * thread. The request helpers share one pattern: a DispatchWatch is set up before the request goes
 * out, its callback runs the test's hook, and the watch's record is then paired with the outcome.
 * ThreadWatch forwards scheduling to the scheduler it found at construction and adds its own
 * bookkeeping under one mutex and one condition variable, which the test's Await calls sleep on.
 */
#include "driver/support.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "testbench/bench.hpp"

namespace vesk::driver_test {

std::size_t DriverBlocks() { return testbench::driver::PoolBlocksInUse(); }

// The condition is tested before the deadline, so it runs at least once. The deadline is looked at
// only between calls, so a condition that itself blocks is not cut short.
bool Eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<std::uint8_t> Frame(std::size_t length) {
    std::vector<std::uint8_t> frame(length);
    std::memset(frame.data(), 0xFF, 6);
    const std::uint8_t source[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    // The product is cut to its low byte: byte 14 is 98, byte 36 is 252, and byte 37 is 259 - 256
    // = 3. As 7 is odd, the pattern repeats only after 256 bytes.
    for (std::size_t i = 14; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    return frame;
}

std::vector<adapters::OidCall> FilterSets(const adapters::ScriptedAdapter& adapter) {
    std::vector<adapters::OidCall> sets;
    for (const adapters::OidCall& call : adapter.Oids()) {
        if (call.type == NdisRequestSetInformation && call.oid == OID_GEN_CURRENT_PACKET_FILTER) {
            sets.push_back(call);
        }
    }
    return sets;
}

std::vector<std::uint8_t> OidBuffer(ULONG oid, ULONG length, ULONG value) {
    // There is at least one information byte even when `length` is 0, while the length field
    // written below still says 0.
    std::vector<std::uint8_t> buffer(OID_BUFFER_HEADER_SIZE + std::max<ULONG>(length, 1));
    std::memcpy(buffer.data(), &oid, 4);
    std::memcpy(buffer.data() + 4, &length, 4);
    // With a length of 1 to 3, `value` is dropped and the information bytes stay zero.
    if (length >= 4) std::memcpy(buffer.data() + OID_BUFFER_HEADER_SIZE, &value, 4);
    return buffer;
}

ULONG OidValue(std::span<const std::uint8_t> oidBuffer) {
    ULONG value = 0;
    // Copied rather than read through a ULONG pointer, since a byte span promises no alignment.
    // The span must reach at least four bytes past the header.
    std::memcpy(&value, oidBuffer.data() + OID_BUFFER_HEADER_SIZE, 4);
    return value;
}

NTSTATUS SetPacketFilter(client::Handle handle, ULONG filter) {
    auto buffer = OidBuffer(OID_GEN_CURRENT_PACKET_FILTER, 4, filter);
    return client::DeviceIoControl(handle, IOCTL_SET_OID, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   buffer.data(), static_cast<ULONG>(buffer.size()))
        .status;
}

// The thread may run before the constructor ends, so `done_` must stay declared ahead of `thread_`
// to be initialised first. The lambda keeps `this`, so the object must not move.
Background::Background(std::function<void()> body)
    : thread_(nt::sched::Spawn("background", [this, body = std::move(body)] {
          body();
          // Pairs with the acquire load in Done: whoever sees true also sees everything the body
          // wrote.
          done_.store(true, std::memory_order_release);
      })) {}

Background::~Background() { Join(); }

void Background::Join() {
    // The check makes a second Join harmless, so the destructor can follow an explicit one.
    if (thread_.joinable()) nt::sched::Join(thread_);
}

namespace {

// The return the watch saw of the request of `major`, which ended with `outcome`; throws when this
// thread sent none.
RequestResult Returned(const testbench::DispatchWatch& watch, UCHAR major, const auto& outcome) {
    const testbench::DispatchReturn returned = watch.Last(major);
    return RequestResult{returned.returned, returned.completedOnReturn, {outcome.status, outcome.information}};
}

}  // namespace

ObservedOpen OpenObserved(testbench::Bench& bench,
                          const std::function<void(const testbench::DispatchReturn&)>& afterReturn,
                          client::Identity who) {
    ObservedOpen open;
    testbench::DispatchWatch watch([&](const testbench::DispatchReturn& returned) {
        if (returned.major != IRP_MJ_CREATE) return;
        // Stored before the hook runs, and left empty when no create is dispatched on the way.
        open.create = returned;
        if (afterReturn) afterReturn(returned);
    });
    open.handle = bench.OpenHandle(who);
    return open;
}

// ---------------------------------------------------------------------------------------------

FileEnd::FileEnd(client::Handle handle) : handle_(handle), held_(handle), context_(ContextOf(handle)) {}

RequestResult FileEnd::Cleanup(const std::function<void()>& afterReturn) {
    testbench::DispatchWatch watch([&](const testbench::DispatchReturn& returned) {
        if (returned.major == IRP_MJ_CLEANUP && afterReturn) afterReturn();
    });
    // The file object outlives this call because `held_` took its reference in the constructor;
    // End then supplies the outcome of the cleanup.
    if (client::CloseHandle(handle_) != STATUS_SUCCESS) throw std::logic_error("FileEnd::Cleanup: not a handle");
    const testbench::HandleEnd ended = held_.End();
    if (!ended.cleanup.sent) throw std::logic_error("FileEnd::Cleanup: not the last handle of the file object");
    return Returned(watch, IRP_MJ_CLEANUP, ended.cleanup.outcome);
}

NTSTATUS FileEnd::Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                          client::Overlapped& done) {
    return held_.Control(code, input, output, done);
}

RequestResult FileEnd::Close(const std::function<void()>& afterReturn) {
    if (closed_) throw std::logic_error("FileEnd::Close called twice");
    // Set before the release, so a Close that throws cannot be repeated on a reference already
    // given up.
    closed_ = true;
    testbench::DispatchWatch watch([&](const testbench::DispatchReturn& returned) {
        if (returned.major == IRP_MJ_CLOSE && afterReturn) afterReturn();
    });
    const testbench::HandleEnd ended = held_.Release();
    if (!ended.close.sent) throw std::runtime_error("FileEnd::Close: the close request never came");
    try {
        return Returned(watch, IRP_MJ_CLOSE, ended.close.outcome);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("FileEnd::Close: a request still held the file object; the close went out elsewhere");
    }
}

// ---------------------------------------------------------------------------------------------

ThreadWatch::ThreadWatch() : base_(nt::sched::Current()) { nt::sched::Install(this); }

ThreadWatch::~ThreadWatch() {
    // A thread stopped in Point sleeps on this object's condition variable, so it is let go before
    // the scheduler is replaced.
    Resume();
    nt::sched::Install(nullptr);
}

void ThreadWatch::Follow() {
    std::lock_guard lock(mutex_);
    followed_.store(std::this_thread::get_id(), std::memory_order_release);
    dispatches_ = 0;
    waiting_ = false;
    unfollowed_ = false;
}

// Wakes both Await calls, which would otherwise sleep on if the followed thread finished without
// waiting or pausing.
void ThreadWatch::Unfollow() {
    std::lock_guard lock(mutex_);
    followed_.store(std::thread::id{}, std::memory_order_release);
    waiting_ = false;
    unfollowed_ = true;
    changed_.notify_all();
}

// With `dispatches` 2, a wait entered after one dispatch does not count, but one entered after the
// second does. The condition is evaluated again at the end because the wake may have come from
// Unfollow.
bool ThreadWatch::AwaitFollowedWaiting(unsigned dispatches) {
    std::unique_lock lock(mutex_);
    auto waitingThere = [&] { return waiting_ && waitedAfter_ >= dispatches; };
    changed_.wait(lock, [&] { return waitingThere() || unfollowed_; });
    return waitingThere();
}

// An empty sequence disarms. The new arming number makes threads drop progress made on an earlier
// sequence.
void ThreadWatch::PauseAt(std::vector<nt::sched::Site> sequence) {
    std::lock_guard lock(mutex_);
    sequence_ = std::move(sequence);
    ++arming_;
    paused_ = false;
    released_ = false;
    armed_.store(!sequence_.empty(), std::memory_order_release);
}

bool ThreadWatch::AwaitPaused() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return paused_ || unfollowed_; });
    // Stays true after Resume, until the next PauseAt clears it.
    return paused_;
}

void ThreadWatch::Resume() {
    std::lock_guard lock(mutex_);
    // The flag persists: a Resume that comes before the pause lets the matching thread through
    // without stopping.
    released_ = true;
    changed_.notify_all();
}

void ThreadWatch::Point(nt::sched::Site site) noexcept {
    if (armed_.load(std::memory_order_acquire)) {
        // Each thread's progress through the sequence of the current arming.
        thread_local std::uint64_t arming = 0;
        thread_local std::size_t matched = 0;
        std::unique_lock lock(mutex_);
        // Checked again under the lock, because another thread may have finished the sequence
        // since the unlocked test, which exists to keep unarmed points off the mutex.
        if (armed_.load(std::memory_order_relaxed)) {
            if (arming != arming_) {
                arming = arming_;
                matched = 0;
            }
            // For a sequence A, B, a thread passing A, C, B goes to 1, stays at 1 on C, and stops
            // at 2. Disarming at once lets other threads pass and keeps the index within the
            // sequence.
            if (sequence_[matched] == site && ++matched == sequence_.size()) {
                armed_.store(false, std::memory_order_relaxed);
                paused_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
        }
    }
    // A followed thread stopped above at a Dispatch site is counted only after Resume.
    if (site == nt::sched::Site::Dispatch && Followed()) {
        std::lock_guard lock(mutex_);
        ++dispatches_;
    }
    base_.Point(site);
}

void ThreadWatch::SetWaiting(bool waiting) {
    // Taken while the waiter holds its own lock, so code holding `mutex_` must never acquire a
    // waiter's lock.
    std::lock_guard guard(mutex_);
    waiting_ = waiting;
    waitedAfter_ = dispatches_;
    changed_.notify_all();
}

// The waiter holds the lock of what it waits for until it really waits, so whoever must make the
// condition true can only do so once the wait has begun.
void ThreadWatch::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
                       void* context) noexcept {
    const bool followed = Followed();
    if (followed) SetWaiting(true);
    base_.Wait(lock, cv, ready, context);
    if (followed) SetWaiting(false);
}

bool ThreadWatch::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            bool (*ready)(void*), void* context,
                            std::chrono::steady_clock::time_point deadline) noexcept {
    const bool followed = Followed();
    if (followed) SetWaiting(true);
    // The result is kept so that the waiting mark is cleared on a timeout as well.
    const bool result = base_.WaitUntil(lock, cv, ready, context, deadline);
    if (followed) SetWaiting(false);
    return result;
}

}  // namespace vesk::driver_test

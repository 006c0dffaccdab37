#include "driver/support.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "nt/io/buffers.hpp"
#include "nt/io/device.hpp"
#include "nt/io/dispatch.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/handle_table.hpp"
#include "nt/io/irp.hpp"
#include "testbench/bench.hpp"

namespace vesk::driver_test {

std::size_t DriverBlocks() { return testbench::driver::PoolBlocksInUse(); }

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
    std::vector<std::uint8_t> buffer(OID_BUFFER_HEADER_SIZE + std::max<ULONG>(length, 1));
    std::memcpy(buffer.data(), &oid, 4);
    std::memcpy(buffer.data() + 4, &length, 4);
    if (length >= 4) std::memcpy(buffer.data() + OID_BUFFER_HEADER_SIZE, &value, 4);
    return buffer;
}

ULONG OidValue(std::span<const std::uint8_t> oidBuffer) {
    ULONG value = 0;
    std::memcpy(&value, oidBuffer.data() + OID_BUFFER_HEADER_SIZE, 4);
    return value;
}

NTSTATUS SetPacketFilter(client::Handle handle, ULONG filter) {
    auto buffer = OidBuffer(OID_GEN_CURRENT_PACKET_FILTER, 4, filter);
    return client::DeviceIoControl(handle, IOCTL_SET_OID, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   buffer.data(), static_cast<ULONG>(buffer.size()))
        .status;
}

Background::Background(std::function<void()> body)
    : thread_(nt::sched::Spawn("background", [this, body = std::move(body)] {
          body();
          done_.store(true, std::memory_order_release);
      })) {}

Background::~Background() { Join(); }

void Background::Join() {
    if (thread_.joinable()) nt::sched::Join(thread_);
}

namespace {

// An IRP on `file` as the I/O manager builds one: every request but the close holds a file
// reference of its own.
nt::io::IrpRecord& BuildIrp(nt::io::FileRecord& file, UCHAR major, nt::io::Completion& done) {
    const bool holdsReference = major != IRP_MJ_CLOSE;
    if (holdsReference) nt::io::ReferenceFile(file);
    nt::io::IrpRecord& record = nt::io::AllocateIrp(major);
    record.header.file = &file;
    record.header.holdsFileReference = holdsReference;
    record.header.device = file.device;
    record.header.requester = &done;
    record.stack.FileObject = &file.object;
    record.stack.DeviceObject = &file.device->object;
    record.irp.Tail.Overlay.OriginalFileObject = &file.object;
    if (holdsReference) nt::io::TrackIrp(file, record);  // the close is not tracked
    return record;
}

// Sends a request without buffers, runs `afterReturn` (when given) once the dispatch routine has
// returned, and waits for the request.
RequestResult SendAndWait(nt::io::FileRecord& file, UCHAR major, const std::function<void()>& afterReturn = {}) {
    nt::io::Completion done;
    if (!done.Begin()) throw std::logic_error("SendAndWait: completion in use");
    RequestResult result;
    result.returned = nt::io::CallDriver(BuildIrp(file, major, done));
    result.completedOnReturn = done.Done();
    if (afterReturn) afterReturn();
    result.outcome = done.Wait();
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CreateRequest::CreateRequest(client::Identity who) {
    auto lookup = nt::io::AddFileToDevice(testbench::kDeviceName, who);
    if (!lookup.Ok()) {
        returned_ = lookup.Status();
        return;
    }
    file_ = &nt::io::CreateFileObject(*lookup.Value().device, lookup.Value().remainder);
    if (!done_.Begin()) throw std::logic_error("CreateRequest: completion in use");
    returned_ = nt::io::CallDriver(BuildIrp(*file_, IRP_MJ_CREATE, done_));
    completedOnReturn_ = done_.Done();
}

CreateRequest::~CreateRequest() {
    if (finished_) return;
    const auto handle = Finish();
    if (handle.Ok()) (void)client::CloseHandle(handle.Value());
}

client::Result<client::Handle> CreateRequest::Finish() {
    if (finished_) throw std::logic_error("CreateRequest::Finish called twice");
    finished_ = true;
    if (file_ == nullptr) return client::Result<client::Handle>::Failure(returned_);
    const nt::io::IoOutcome outcome = done_.Wait();
    if (!NT_SUCCESS(outcome.status)) {
        // No handle: the file object goes with the open's reference, without cleanup or close.
        nt::io::DereferenceFile(*file_);
        return client::Result<client::Handle>::Failure(outcome.status);
    }
    file_->opened.store(true, std::memory_order_release);
    return client::Result<client::Handle>::Success(client::Handle{nt::io::InsertHandle(*file_)}, outcome.status);
}

// ---------------------------------------------------------------------------------------------

FileEnd::FileEnd(client::Handle handle) : handle_(handle), file_(nt::io::ReferenceByHandle(handle.value)) {
    if (file_ == nullptr) throw std::runtime_error("FileEnd: not a handle");
}

FileEnd::~FileEnd() {
    if (!closed_) nt::io::DereferenceFile(*file_);
}

POPEN_CONTEXT FileEnd::Context() const { return static_cast<POPEN_CONTEXT>(file_->object.FsContext); }

RequestResult FileEnd::Cleanup(const std::function<void()>& afterReturn) {
    const auto removed = nt::io::RemoveHandle(handle_.value);
    if (!removed.Ok() || !removed.Value().lastHandle || removed.Value().file != file_) {
        throw std::logic_error("FileEnd::Cleanup: not the last handle of the file object");
    }
    RequestResult result = SendAndWait(*file_, IRP_MJ_CLEANUP, afterReturn);
    nt::io::DereferenceFile(*file_);  // the handles' reference; this object still holds one
    return result;
}

NTSTATUS FileEnd::Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                          nt::io::Completion& done) {
    if (!done.Begin()) return STATUS_INVALID_PARAMETER;
    nt::io::IrpRecord& record = BuildIrp(*file_, IRP_MJ_DEVICE_CONTROL, done);
    const NTSTATUS prepared =
        nt::io::PrepareDeviceControl(record, code, input.data(), static_cast<ULONG>(input.size()),
                                     output.data(), static_cast<ULONG>(output.size()));
    if (!NT_SUCCESS(prepared)) {
        nt::io::CompleteWithoutDriver(record, prepared);
        return prepared;
    }
    return nt::io::CallDriver(record);
}

RequestResult FileEnd::Close(const std::function<void()>& afterReturn) {
    if (closed_) throw std::logic_error("FileEnd::Close called twice");
    if (!Eventually([this] { return file_->references.load() == 1; })) {
        throw std::runtime_error("FileEnd::Close: requests still hold the file object");
    }
    RequestResult result = SendAndWait(*file_, IRP_MJ_CLOSE, afterReturn);
    // The close has been sent; the last reference now only frees the file object.
    file_->opened.store(false, std::memory_order_release);
    closed_ = true;
    nt::io::DereferenceFile(*file_);
    return result;
}

RequestResult Flush(client::Handle handle) {
    nt::io::FileRecord* file = nt::io::ReferenceByHandle(handle.value);
    if (file == nullptr) throw std::runtime_error("Flush: not a handle");
    RequestResult result = SendAndWait(*file, IRP_MJ_FLUSH_BUFFERS);
    nt::io::DereferenceFile(*file);
    return result;
}

// ---------------------------------------------------------------------------------------------

ThreadWatch::ThreadWatch() : base_(nt::sched::Current()) { nt::sched::Install(this); }

ThreadWatch::~ThreadWatch() {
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

void ThreadWatch::Unfollow() {
    std::lock_guard lock(mutex_);
    followed_.store(std::thread::id{}, std::memory_order_release);
    waiting_ = false;
    unfollowed_ = true;
    changed_.notify_all();
}

bool ThreadWatch::AwaitFollowedWaiting(unsigned dispatches) {
    std::unique_lock lock(mutex_);
    auto waitingThere = [&] { return waiting_ && waitedAfter_ >= dispatches; };
    changed_.wait(lock, [&] { return waitingThere() || unfollowed_; });
    return waitingThere();
}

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
    return paused_;
}

void ThreadWatch::Resume() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void ThreadWatch::Point(nt::sched::Site site) noexcept {
    if (armed_.load(std::memory_order_acquire)) {
        // Each thread's progress through the sequence of the current arming.
        thread_local std::uint64_t arming = 0;
        thread_local std::size_t matched = 0;
        std::unique_lock lock(mutex_);
        if (armed_.load(std::memory_order_relaxed)) {
            if (arming != arming_) {
                arming = arming_;
                matched = 0;
            }
            if (sequence_[matched] == site && ++matched == sequence_.size()) {
                armed_.store(false, std::memory_order_relaxed);
                paused_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
        }
    }
    if (site == nt::sched::Site::Dispatch && Followed()) {
        std::lock_guard lock(mutex_);
        ++dispatches_;
    }
    base_.Point(site);
}

void ThreadWatch::SetWaiting(bool waiting) {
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
    const bool result = base_.WaitUntil(lock, cv, ready, context, deadline);
    if (followed) SetWaiting(false);
    return result;
}

}  // namespace vesk::driver_test

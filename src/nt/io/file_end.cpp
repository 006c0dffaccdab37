/*
 * Records how a file object's cleanup and close ended, and lets observers read the results or wait
 * for the close. The file record and its observers share the watch through shared_ptr, so the
 * results outlive the file object. WatchFileEnd has to be called while the handle is still in the
 * table.
 */
#include "nt/io/file_end.hpp"

#include <string>

#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/file_object.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {

EndRequest FileEndWatch::Cleanup() const {
    std::lock_guard hold(lock_);
    return cleanup_;
}

EndRequest FileEndWatch::Close() const {
    std::lock_guard hold(lock_);
    return close_;
}

EndRequest FileEndWatch::WaitClose(std::optional<WaitLimit> limit) const {
    RequireIrqlAtMost(PASSIVE_LEVEL, "waiting for a close");
    const WaitLimit wait = limit.value_or(DefaultWaitLimit());
    std::unique_lock hold(lock_);
    // RecordCleanup signals the same condition variable, so a wake alone does not mean that the
    // close has come.
    const auto closed = [this] { return close_.sent; };
    if (wait == kNoWaitLimit) {
        sched::Wait(hold, changed_, closed);
        return close_;
    }
    if (sched::WaitUntil(hold, changed_, std::chrono::steady_clock::now() + wait, closed)) return close_;
    // Unlocked before the report is built, so that RecordClose is not held up meanwhile. A close
    // recorded from here on is not returned by this call.
    hold.unlock();
    std::string detail = "the close of a file object did not come within ";
    detail += std::to_string(wait.count());
    detail += " ms (a reference is still held, or the close is pending); ";
    detail += DescribePendingRequests(nullptr);
    verifier::Report("io.request-never-completed", std::move(detail));
    return EndRequest{};
}

void FileEndWatch::RecordCleanup(NTSTATUS returned, IoOutcome outcome) {
    std::lock_guard hold(lock_);
    cleanup_ = {true, returned, outcome};
    sched::Wake(changed_);
}

void FileEndWatch::RecordClose(NTSTATUS returned, IoOutcome outcome) {
    std::lock_guard hold(lock_);
    close_ = {true, returned, outcome};
    sched::Wake(changed_);
}

std::shared_ptr<FileEndWatch> WatchFileEnd(HandleValue handle) {
    FileRecord* file = ReferenceByHandle(handle);
    if (file == nullptr) return nullptr;
    std::shared_ptr<FileEndWatch> watch;
    {
        std::lock_guard hold(file->lock);
        // Tested and set under the file's lock, so two racing callers get the same watch.
        if (file->endWatch == nullptr) file->endWatch = std::make_shared<FileEndWatch>();
        watch = file->endWatch;
    }
    // Must follow the locked block: this may drop the last reference and free the file together
    // with its lock.
    DereferenceFile(*file);
    return watch;
}

std::shared_ptr<FileEndWatch> EndWatchOf(FileRecord& file) {
    std::lock_guard hold(file.lock);
    return file.endWatch;
}

}  // namespace vesk::nt::io

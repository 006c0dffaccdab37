// How a file object ended, for observers: what its cleanup request and its close request returned
// from their dispatch routines and were completed with. Closing a handle reports success whatever
// the driver did (as NT's does); a watch taken on the file object beforehand keeps the truth.
#pragma once

#include <ntddk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "nt/io/completion.hpp"
#include "nt/io/handle_table.hpp"

namespace vesk::nt::io {

struct FileRecord;

// One request of a file object's end.
struct EndRequest {
    bool sent = false;                   // the request went to the driver
    NTSTATUS returned = STATUS_PENDING;  // what its dispatch routine returned
    IoOutcome outcome;                   // what it was completed with, once `sent`
};

class FileEndWatch {
public:
    EndRequest Cleanup() const;
    EndRequest Close() const;
    // Waits until the close has been completed, at most `limit` (none: DefaultWaitLimit()); a wait
    // that runs out is reported as "io.request-never-completed" and returns an unsent close.
    EndRequest WaitClose(std::optional<WaitLimit> limit = std::nullopt) const;

    // I/O manager side: once the request has been completed.
    void RecordCleanup(NTSTATUS returned, IoOutcome outcome);
    void RecordClose(NTSTATUS returned, IoOutcome outcome);

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    EndRequest cleanup_;  // guarded by lock_
    EndRequest close_;    // guarded by lock_
};

// A watch on the file object `handle` names; null when it is not a handle. One watch per file
// object: a second call returns the same one.
std::shared_ptr<FileEndWatch> WatchFileEnd(HandleValue handle);
// The watch of a file object, if one was taken. Caller holds a reference on the file.
std::shared_ptr<FileEndWatch> EndWatchOf(FileRecord& file);

}  // namespace vesk::nt::io

// Win32-style I/O completion ports over the stand-in: a port collects the ends of overlapped
// requests on the handles associated with it, and a reader reaps them one at a time
// (GetQueuedCompletionStatus) or many in one call (GetQueuedCompletionStatusEx) instead of
// waiting on each request. Every overlapped request started on an associated handle posts exactly
// one entry, whatever its outcome, once it has finished; an Overlapped must stay alive until its
// entry is taken (destroying it earlier takes the entry back). Ports are closed with
// CloseCompletionPort after the requests routed to them have finished.
#pragma once

#include <ntddk.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "client/client.hpp"

namespace vesk::client {

struct PortHandle {
    std::uint32_t value = 0;  // 0 is never a port
    explicit operator bool() const noexcept { return value != 0; }
    bool operator==(const PortHandle&) const = default;
};

// With `file` empty: a new port (`existing` empty too). Otherwise associates `file` with
// `existing`, or with a new port when `existing` is empty, under `key`: the port's handle.
// STATUS_INVALID_HANDLE for a handle that is not open or a port that does not exist,
// STATUS_INVALID_PARAMETER for a handle already associated with a port.
Result<PortHandle> CreateIoCompletionPort(Handle file, PortHandle existing, ULONG_PTR key);
// Ends the association of the handles with the port and frees it. The requests routed to it must
// have finished; entries not taken are dropped.
NTSTATUS CloseCompletionPort(PortHandle port);

// One finished request as the port hands it out.
struct CompletionEntry {
    Overlapped* overlapped = nullptr;
    ULONG_PTR key = 0;   // the key the request's handle was associated under
    IoStatus io;         // its final status and Information
};

// Waits up to `timeout` for one entry: STATUS_SUCCESS with it, STATUS_TIMEOUT without,
// STATUS_INVALID_HANDLE for a port that does not exist.
NTSTATUS GetQueuedCompletionStatus(PortHandle port, CompletionEntry& entry, std::chrono::milliseconds timeout);
// How many ends the port has been posted since it was made, taken or not (0 for a port that does
// not exist): with the count of requests started, how many are still under way.
std::uint64_t CompletionsPosted(PortHandle port);
// Takes up to entries.size() entries in one call, waiting up to `timeout` for the first: how many
// (0 on a timeout or for a port that does not exist).
std::size_t GetQueuedCompletionStatusEx(PortHandle port, std::span<CompletionEntry> entries,
                                        std::chrono::milliseconds timeout);

}  // namespace vesk::client

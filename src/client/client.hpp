// User mode: Win32-style calls on handles to devices, over the stand-in's I/O manager. Every call
// runs at PASSIVE_LEVEL in the calling (client) thread and reports failure as a value.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "nt/io/completion.hpp"
#include "nt/io/result.hpp"
#include "nt/io/security.hpp"

namespace vesk::client {

using nt::io::Identity;
template <typename T>
using Result = nt::io::Result<T>;

struct Handle {
    std::uint32_t value = 0;  // 0 is never a handle
    explicit operator bool() const noexcept { return value != 0; }
    bool operator==(const Handle&) const = default;
};

// The end of a request: its final status and Information.
struct IoStatus {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// Opens a device by NT path ("\Device\vesk") as `who`: a handle, or the status that refused it.
Result<Handle> CreateFile(std::u16string_view ntPath, Identity who);
Result<Handle> DuplicateHandle(Handle handle);
// The last handle of a file object sends the cleanup request and returns once it has completed.
NTSTATUS CloseHandle(Handle handle);

// How long a wait for a request may take; none given: nt::io::DefaultWaitLimit() (60 s). A request
// not completed by then stops the run with "io.request-never-completed" and a list of the IRPs still
// pending - which major function, which handle - instead of hanging it. kNoWaitLimit waits for ever.
using WaitLimit = nt::io::WaitLimit;
inline constexpr WaitLimit kNoWaitLimit = nt::io::kNoWaitLimit;

// Synchronous: return when the request has completed. Their ends are never posted to a port the
// handle is associated with, as on Win32.
IoStatus ReadFile(Handle handle, void* buffer, ULONG length, std::optional<WaitLimit> limit = std::nullopt);
IoStatus WriteFile(Handle handle, const void* buffer, ULONG length, std::optional<WaitLimit> limit = std::nullopt);
IoStatus DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, std::optional<WaitLimit> limit = std::nullopt);

// An overlapped operation: started by the calls below, waited for here. One operation at a time;
// the buffers given must stay valid until it is done. Destroying it waits for the operation.
class Overlapped {
public:
    bool Done() const { return completion_.Done(); }
    bool InFlight() const { return completion_.InFlight(); }
    // Blocks until the operation has completed, or reports it as never completed once `limit` has
    // passed (see WaitLimit).
    IoStatus Wait(std::optional<WaitLimit> limit = std::nullopt);
    // The result once Done(); STATUS_PENDING before.
    IoStatus Result() const;
    // The I/O manager's record of the operation, for a test bench that issues requests on a file
    // object it holds (testbench::HeldFile).
    nt::io::Completion& Completion() noexcept { return completion_; }
    // As the low bit of a Win32 OVERLAPPED's event handle: the ends of the operations started on
    // this record are not posted to the port their handle is associated with; only Wait and
    // Result see them. The synchronous calls run on such a record.
    void KeepOffPort(bool keep = true) noexcept { keepOffPort_ = keep; }

private:
    friend NTSTATUS ReadFile(Handle, void*, ULONG, Overlapped&);
    friend NTSTATUS WriteFile(Handle, const void*, ULONG, Overlapped&);
    friend NTSTATUS DeviceIoControl(Handle, ULONG, const void*, ULONG, void*, ULONG, Overlapped&);
    friend bool RouteToPort(Handle, Overlapped&);
    nt::io::Completion completion_;
    bool keepOffPort_ = false;
};

// Overlapped: return what the dispatch routine returned (STATUS_PENDING when the request went on
// in the background), or the status that refused the request before it reached the driver.
NTSTATUS ReadFile(Handle handle, void* buffer, ULONG length, Overlapped& overlapped);
NTSTATUS WriteFile(Handle handle, const void* buffer, ULONG length, Overlapped& overlapped);
NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, Overlapped& overlapped);

// Cancels every request pending on the handle's file object, from any thread.
NTSTATUS CancelIo(Handle handle);

}  // namespace vesk::client

// The I/O manager's services to user mode: opening by NT path, handles, and read, write and
// device-control requests on them. Every call runs at PASSIVE_LEVEL in the caller's thread; the
// dispatch routine runs there too. Requests end through a Completion the caller owns.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <string_view>

#include "nt/io/close_worker.hpp"
#include "nt/io/completion.hpp"
#include "nt/io/handle_table.hpp"
#include "nt/io/result.hpp"
#include "nt/io/security.hpp"

namespace vesk::nt::io {

// Opens the device a path names ("\Device\vesk", or "\Device\vesk\rest" with "\rest" as the
// file name) for `who`: the access rule first (STATUS_ACCESS_DENIED, the driver not reached), then
// IRP_MJ_CREATE, waited for. A handle only when the create succeeded; otherwise its status.
Result<HandleValue> OpenFile(std::u16string_view path, Identity who);
Result<HandleValue> DuplicateHandle(HandleValue handle);
// Closing the last handle of a file object sends IRP_MJ_CLEANUP and waits for it. The close goes
// out when the file object's last reference does.
NTSTATUS CloseHandle(HandleValue handle);

// Start a request. The return value is what the dispatch routine returned, or the status of a
// request refused before it reached the driver (which `done` then also holds). `done` must not
// have a request in flight (STATUS_INVALID_PARAMETER, untouched); it is finished when the IRP is
// freed, and the caller's buffers must stay valid until then.
NTSTATUS Read(HandleValue handle, void* buffer, ULONG length, Completion& done);
NTSTATUS Write(HandleValue handle, const void* buffer, ULONG length, Completion& done);
NTSTATUS DeviceControl(HandleValue handle, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, Completion& done);
// IRP_MJ_FLUSH_BUFFERS, with no buffer, as FlushFileBuffers sends it.
NTSTATUS FlushBuffers(HandleValue handle, Completion& done);

// Cancels every request issued on the handle's file object before the call.
NTSTATUS CancelIo(HandleValue handle);

// The same requests on a file object the caller holds a reference on (ReferenceByHandle), also
// after its last handle is closed: what a driver sees when requests are still under way as the
// cleanup runs. Each IRP takes a file reference of its own.
NTSTATUS ReadFileObject(FileRecord& file, void* buffer, ULONG length, Completion& done);
NTSTATUS WriteFileObject(FileRecord& file, const void* buffer, ULONG length, Completion& done);
NTSTATUS DeviceControlFileObject(FileRecord& file, ULONG code, const void* input, ULONG inputLength, void* output,
                                 ULONG outputLength, Completion& done);

// WaitForCloses() (close_worker.hpp) waits until closes handed to the close worker are done.

// What exists now, for tests and teardown.
struct Census {
    std::size_t handles = 0;
    std::size_t files = 0;
    std::size_t irps = 0;
    std::size_t devices = 0;
    std::size_t drivers = 0;  // loaded
    std::size_t mdls = 0;
};
Census Outstanding();

}  // namespace vesk::nt::io

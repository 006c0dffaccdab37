/*
 * Turns opens, closes and I/O calls into IRPs sent to a driver. A request claims its Completion,
 * gives the IRP a file reference of its own, has its buffers prepared and goes out through
 * CallDriver. Start gets that reference from a handle, StartOnHeldFile from a file object the
 * caller already holds. OpenFile and CloseHandle wait on a local Completion, while the other
 * requests leave the waiting to the caller. Once a Completion is claimed, each path must lead to
 * it being finished, including those that never reach the driver.
 */
#include "nt/io/requests.hpp"

#include "nt/core/irql.hpp"
#include "nt/io/buffers.hpp"
#include "nt/io/cancel.hpp"
#include "nt/io/close_worker.hpp"
#include "nt/io/device.hpp"
#include "nt/io/dispatch.hpp"
#include "nt/io/driver_object.hpp"
#include "nt/io/file_end.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/irp.hpp"
#include "nt/io/mdl.hpp"

namespace vesk::nt::io {
namespace {

// An IRP on a file object, taking over a file reference the caller holds.
IrpRecord& BuildIrp(FileRecord& file, UCHAR major, Completion& done) {
    IrpRecord& record = AllocateIrp(major);
    IrpHeader& header = record.header;
    header.file = &file;
    // From here the reference belongs to the IRP, so the code that called BuildIrp must not drop
    // it again.
    header.holdsFileReference = true;
    header.device = file.device;
    // The IRP keeps a pointer to `done`, which must therefore outlive it.
    header.requester = &done;
    record.stack.FileObject = &file.object;
    record.stack.DeviceObject = &file.device->object;
    record.irp.Tail.Overlay.OriginalFileObject = &file.object;
    // Tracking comes last, when the record already has its file, device and stack fields.
    TrackIrp(file, record);
    return record;
}

// Starts a request on a file object the caller holds a reference on, which the IRP takes over:
// `prepare` sets up the IRP's buffers and parameters.
template <typename Prepare>
NTSTATUS StartOnFile(FileRecord& file, UCHAR major, Completion& done, Prepare prepare) {
    IrpRecord& record = BuildIrp(file, major, done);
    // The IRP is already tracked and owns a file reference, so a failed preparation has to end it
    // through CompleteWithoutDriver. A plain return would leave the reference held and `done`
    // claimed.
    if (const NTSTATUS prepared = prepare(record); !NT_SUCCESS(prepared)) {
        CompleteWithoutDriver(record, prepared);
        return prepared;
    }
    return CallDriver(record);
}

// Checks a request's arguments and claims `done`; false when the request must not start.
bool Begin(Completion& done, const char* call, bool argumentsValid) {
    RequireIrqlAtMost(PASSIVE_LEVEL, call);
    // A refused claim means another request is using `done`, so it must not be finished here.
    if (!done.Begin()) return false;
    // Arguments are judged after the claim so that `done` can carry the error too. Callers return
    // STATUS_INVALID_PARAMETER for either refusal.
    if (!argumentsValid) {
        done.Finish({STATUS_INVALID_PARAMETER, 0});
        return false;
    }
    return true;
}

// Starts a request on a handle.
template <typename Prepare>
NTSTATUS Start(HandleValue handle, UCHAR major, Completion& done, const char* call, bool argumentsValid,
               Prepare prepare) {
    if (!Begin(done, call, argumentsValid)) return STATUS_INVALID_PARAMETER;
    // This reference passes to the IRP, which is why no DereferenceFile follows.
    FileRecord* file = ReferenceByHandle(handle);
    if (file == nullptr) {
        // `done` is already claimed; returning without finishing it would leave it in flight with
        // no IRP to end it.
        done.Finish({STATUS_INVALID_HANDLE, 0});
        return STATUS_INVALID_HANDLE;
    }
    return StartOnFile(*file, major, done, prepare);
}

// Starts a request on a file object the caller keeps its own reference on.
template <typename Prepare>
NTSTATUS StartOnHeldFile(FileRecord& file, UCHAR major, Completion& done, const char* call, bool argumentsValid,
                         Prepare prepare) {
    if (!Begin(done, call, argumentsValid)) return STATUS_INVALID_PARAMETER;
    // Taken only after Begin accepts, so a refused request leaves the reference count as it was.
    ReferenceFile(file);  // the IRP's
    return StartOnFile(file, major, done, prepare);
}

}  // namespace

Result<HandleValue> OpenFile(std::u16string_view path, Identity who) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "open");
    auto lookup = AddFileToDevice(path, who);
    if (!lookup.Ok()) return Result<HandleValue>::Failure(lookup.Status());
    FileRecord& file = CreateFileObject(*lookup.Value().device, lookup.Value().remainder);

    // The IRP points at this local, so the function must not return before Wait does.
    Completion done;
    (void)done.Begin();
    // Two references are now in play. The open's own keeps `file` valid after the create IRP has
    // gone.
    ReferenceFile(file);  // the create IRP's
    (void)CallDriver(BuildIrp(file, IRP_MJ_CREATE, done));
    const IoOutcome outcome = done.Wait();
    // NT_SUCCESS is false for warnings as well as errors, so either denies the handle. An
    // informational status passes and is handed on with the handle.
    if (!NT_SUCCESS(outcome.status)) {
        // No handle: the file object goes with the open's reference, without cleanup or close.
        DereferenceFile(file);
        return Result<HandleValue>::Failure(outcome.status);
    }
    // Set before the handle exists, so nobody can hold a handle to a file not yet marked as
    // opened.
    file.opened.store(true, std::memory_order_release);
    // The open's reference becomes the handles' reference.
    return Result<HandleValue>::Success(InsertHandle(file), outcome.status);
}

Result<HandleValue> DuplicateHandle(HandleValue handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "DuplicateHandle");
    return DuplicateHandleValue(handle);
}

NTSTATUS CloseHandle(HandleValue handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "CloseHandle");
    const auto removed = RemoveHandle(handle);
    if (!removed.Ok()) return removed.Status();
    // Duplicated handles share one file object: with two open, the first close ends here and the
    // second sends the cleanup.
    if (!removed.Value().lastHandle) return STATUS_SUCCESS;
    FileRecord& file = *removed.Value().file;
    Completion done;
    (void)done.Begin();
    // The handles' reference is kept until the end, because `file` is still needed for the watch
    // after the cleanup IRP has gone.
    ReferenceFile(file);  // the cleanup IRP's
    // What the dispatch routine returned and how the IRP completed are separate results, and the
    // watch records both.
    const NTSTATUS returned = CallDriver(BuildIrp(file, IRP_MJ_CLEANUP, done));
    const IoOutcome outcome = done.Wait();
    // As on NT, the close of a handle succeeds whatever the cleanup reported; a watch keeps it.
    if (const auto watch = EndWatchOf(file)) watch->RecordCleanup(returned, outcome);
    DereferenceFile(file);  // the handles' reference
    return STATUS_SUCCESS;
}

// A null buffer is accepted only with a zero length. The lambda may capture locals by reference
// because it runs before Start returns.
NTSTATUS Read(HandleValue handle, void* buffer, ULONG length, Completion& done) {
    return Start(handle, IRP_MJ_READ, done, "ReadFile", buffer != nullptr || length == 0,
                 [&](IrpRecord& record) { return PrepareRead(record, buffer, length); });
}

NTSTATUS Write(HandleValue handle, const void* buffer, ULONG length, Completion& done) {
    return Start(handle, IRP_MJ_WRITE, done, "WriteFile", buffer != nullptr || length == 0,
                 [&](IrpRecord& record) { return PrepareWrite(record, buffer, length); });
}

NTSTATUS DeviceControl(HandleValue handle, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, Completion& done) {
    const bool valid = (input != nullptr || inputLength == 0) && (output != nullptr || outputLength == 0);
    return Start(handle, IRP_MJ_DEVICE_CONTROL, done, "DeviceIoControl", valid, [&](IrpRecord& record) {
        return PrepareDeviceControl(record, code, input, inputLength, output, outputLength);
    });
}

NTSTATUS FlushBuffers(HandleValue handle, Completion& done) {
    // There are no buffers to set up, so the prepare step just reports success.
    return Start(handle, IRP_MJ_FLUSH_BUFFERS, done, "FlushFileBuffers", true,
                 [](IrpRecord&) { return STATUS_SUCCESS; });
}

NTSTATUS ReadFileObject(FileRecord& file, void* buffer, ULONG length, Completion& done) {
    return StartOnHeldFile(file, IRP_MJ_READ, done, "ReadFile", buffer != nullptr || length == 0,
                           [&](IrpRecord& record) { return PrepareRead(record, buffer, length); });
}

NTSTATUS WriteFileObject(FileRecord& file, const void* buffer, ULONG length, Completion& done) {
    return StartOnHeldFile(file, IRP_MJ_WRITE, done, "WriteFile", buffer != nullptr || length == 0,
                           [&](IrpRecord& record) { return PrepareWrite(record, buffer, length); });
}

NTSTATUS DeviceControlFileObject(FileRecord& file, ULONG code, const void* input, ULONG inputLength, void* output,
                                 ULONG outputLength, Completion& done) {
    const bool valid = (input != nullptr || inputLength == 0) && (output != nullptr || outputLength == 0);
    return StartOnHeldFile(file, IRP_MJ_DEVICE_CONTROL, done, "DeviceIoControl", valid, [&](IrpRecord& record) {
        return PrepareDeviceControl(record, code, input, inputLength, output, outputLength);
    });
}

// The temporary reference keeps the file object alive if another thread closes the handle
// meanwhile. Success means only that cancellation was asked for; each request's outcome arrives in
// its own Completion.
NTSTATUS CancelIo(HandleValue handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "CancelIo");
    FileRecord* file = ReferenceByHandle(handle);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    CancelFileIo(*file);
    DereferenceFile(*file);
    return STATUS_SUCCESS;
}

// The counts are read one after another, not as one snapshot, so they agree with each other only
// while no I/O is under way.
Census Outstanding() {
    return Census{
        .handles = OpenHandles(),
        .files = OutstandingFiles(),
        .irps = OutstandingIrps(),
        .devices = OutstandingDevices(),
        .drivers = LoadedDrivers(),
        .mdls = mdl::Outstanding(),
    };
}

}  // namespace vesk::nt::io

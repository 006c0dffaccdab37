/*
 * Creates reference-counted file objects, owns them in a global list and ends them when the last
 * reference goes. DereferenceFile decides how: a file that was never opened is freed directly,
 * while an opened one is closed on the spot or queued for the close worker. FreeFileObject takes
 * the record off the list and then tells the device. The list of IRPs in flight is separate and
 * guarded by the file's own lock.
 */
#include "nt/io/file_object.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "nt/core/irql.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/close_worker.hpp"
#include "nt/io/completion.hpp"
#include "nt/io/device.hpp"
#include "nt/io/dispatch.hpp"
#include "nt/io/file_end.hpp"
#include "nt/io/irp.hpp"

namespace vesk::nt::io {
namespace {

constexpr CSHORT kIoTypeFile = 5;

std::mutex g_lock;
std::vector<std::unique_ptr<FileRecord>> g_files;  // guarded by g_lock

void FreeFileObject(FileRecord& file) {
    // Fetched before the erase, which destroys `file`; the device is told afterwards, outside
    // g_lock.
    DeviceRecord& device = *file.device;
    {
        std::lock_guard hold(g_lock);
        std::erase_if(g_files, [&](const auto& each) { return each.get() == &file; });
    }
    RemoveFileFromDevice(device);
}

const bool g_registered = teardown::Register({
    .name = "files",
    .start = nullptr,
    .check =
        [] {
            // Closes still queued would otherwise be counted as files that were never closed.
            WaitForCloses();
            if (const std::size_t left = OutstandingFiles(); left != 0) {
                verifier::Report("teardown.files",
                                 std::to_string(left) + " file object(s) were never closed");
            }
        },
    .stop =
        [] {
            std::lock_guard hold(g_lock);
            g_files.clear();
        },
});

}  // namespace

FileRecord& CreateFileObject(DeviceRecord& device, std::u16string_view fileName) {
    auto file = std::make_unique<FileRecord>();
    file->device = &device;
    file->fileName = fileName;
    FILE_OBJECT& object = file->object;
    object.Type = kIoTypeFile;
    object.Size = sizeof(FILE_OBJECT);
    object.DeviceObject = &device.object;
    // Points into the record's own string, which must not change while the file object lives. A
    // name of 3 characters gives Length 6 and MaximumLength 8; an empty one gives 0 and 2.
    object.FileName.Buffer = file->fileName.data();
    object.FileName.Length = static_cast<USHORT>(file->fileName.size() * sizeof(WCHAR));
    object.FileName.MaximumLength = static_cast<USHORT>(object.FileName.Length + sizeof(WCHAR));
    std::lock_guard hold(g_lock);
    return *g_files.emplace_back(std::move(file));
}

void ReferenceFile(FileRecord& file) noexcept { file.references.fetch_add(1, std::memory_order_relaxed); }

void DereferenceFile(FileRecord& file) {
    // fetch_sub returns the count before the drop, so 1 means that this was the last reference.
    // The acquire-release order makes what other threads did before dropping theirs visible here
    // before the file is freed.
    if (file.references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (!file.opened.load(std::memory_order_acquire)) {
        // The create failed: the driver never learnt of this file object; no cleanup, no close.
        FreeFileObject(file);
        return;
    }
    // SendCloseAndFree blocks until the close completes, so it runs here only where the thread may
    // wait.
    if (CurrentIrql() == PASSIVE_LEVEL && CurrentProcessor() < 0 && !InsideDriverCall()) {
        SendCloseAndFree(file);
    } else {
        QueueClose(file);
    }
}

// Appends at the tail, which keeps the oldest IRP at the head. The links live in the IRP's header,
// so an IRP can be on one such list at a time.
void TrackIrp(FileRecord& file, IrpRecord& record) {
    std::lock_guard hold(file.lock);
    record.header.fileNext = nullptr;
    record.header.filePrev = file.inFlightTail;
    if (file.inFlightTail != nullptr) {
        file.inFlightTail->header.fileNext = &record;
    } else {
        file.inFlightHead = &record;
    }
    file.inFlightTail = &record;
}

void UntrackIrp(FileRecord& file, IrpRecord& record) {
    std::lock_guard hold(file.lock);
    // Where a neighbour is missing, the list's head or tail is updated in its place. Removing the
    // only IRP thus sets both to null.
    IrpHeader& header = record.header;
    (header.filePrev != nullptr ? header.filePrev->header.fileNext : file.inFlightHead) = header.fileNext;
    (header.fileNext != nullptr ? header.fileNext->header.filePrev : file.inFlightTail) = header.filePrev;
    header.fileNext = header.filePrev = nullptr;
}

void SendCloseAndFree(FileRecord& file) {
    // The close holds no reference: it is what the last reference going away sends.
    IrpRecord& record = AllocateIrp(IRP_MJ_CLOSE);
    Completion done;
    (void)done.Begin();
    record.header.file = &file;
    record.header.device = file.device;
    // Points at a local, so this function must not return before done.Wait() has.
    record.header.requester = &done;
    record.stack.FileObject = &file.object;
    record.stack.DeviceObject = &file.device->object;
    record.irp.Tail.Overlay.OriginalFileObject = &file.object;
    const NTSTATUS returned = CallDriver(record);
    // The dispatch routine may return before the IRP is completed, so its return value and the
    // final outcome are kept apart.
    const IoOutcome outcome = done.Wait();
    // Recorded before the free, because the watch is reached through `file`.
    if (const auto watch = EndWatchOf(file)) watch->RecordClose(returned, outcome);
    FreeFileObject(file);
}

std::size_t OutstandingFiles() noexcept {
    std::lock_guard hold(g_lock);
    return g_files.size();
}

}  // namespace vesk::nt::io

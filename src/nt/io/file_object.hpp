// File objects: one per successful open, shared by the handles duplicated from it. References:
// one for all its handles together (taken by the open), one per IRP on it. When the last goes, a
// file object whose create succeeded gets IRP_MJ_CLOSE - sent from a PASSIVE_LEVEL thread, by the
// close worker when the reference dropped at DISPATCH_LEVEL, on a processor or inside a driver
// call - and is then freed; one whose create failed is freed at once. Teardown: "teardown.files".
#pragma once

#include <ntddk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nt/core/short_lock.hpp"

namespace vesk::nt::io {

struct DeviceRecord;
struct IrpRecord;

struct FileRecord {
    FILE_OBJECT object{};
    DeviceRecord* device = nullptr;
    std::u16string fileName;            // what followed the device name in the open's path
    std::atomic<int> references{1};     // the open's (then the handles') reference, one per IRP
    std::atomic<int> handles{0};        // handles naming it, in any shard of the handle table
    std::atomic<bool> opened{false};    // the create succeeded: the last reference sends the close
    ShortLock lock;                     // guards the in-flight list and endWatch
    IrpRecord* inFlightHead = nullptr;  // IRPs on the file object, oldest first, until freed
    IrpRecord* inFlightTail = nullptr;
    FileRecord* nextClose = nullptr;  // on the close worker's queue
    std::shared_ptr<class FileEndWatch> endWatch;  // taken by an observer; told of cleanup and close
};

// A new file object on a device that AddFileToDevice counted it on, with one reference.
FileRecord& CreateFileObject(DeviceRecord& device, std::u16string_view fileName);
void ReferenceFile(FileRecord& file) noexcept;
void DereferenceFile(FileRecord& file);

// IRPs join the file's in-flight list when they are built and leave it when they are freed.
void TrackIrp(FileRecord& file, IrpRecord& record);
void UntrackIrp(FileRecord& file, IrpRecord& record);

// Sends IRP_MJ_CLOSE, waits for it, frees the file object. PASSIVE_LEVEL, outside driver calls.
void SendCloseAndFree(FileRecord& file);

std::size_t OutstandingFiles() noexcept;

}  // namespace vesk::nt::io

// How a caller's buffers reach the driver and come back. Reads and writes follow the device's
// flags: DO_DIRECT_IO gives an MDL over the caller's buffer (none for a zero-length transfer),
// DO_BUFFERED_IO a system buffer, neither the caller's pointer alone. Device control follows the
// code's method; METHOD_BUFFERED gives one system buffer of the larger of the two lengths (none
// when both are 0) holding the input, and the first Information bytes go back to the caller on a
// completion that is not an error.
#pragma once

#include <ntddk.h>

#include "nt/io/irp.hpp"

namespace vesk::nt::io {

// Set the IRP's buffers and parameters; `record.header.device` must be set. They fail with
// STATUS_INSUFFICIENT_RESOURCES when no MDL can describe the buffer.
NTSTATUS PrepareRead(IrpRecord& record, void* buffer, ULONG length);
NTSTATUS PrepareWrite(IrpRecord& record, const void* buffer, ULONG length);
NTSTATUS PrepareDeviceControl(IrpRecord& record, ULONG code, const void* input, ULONG inputLength,
                              void* output, ULONG outputLength);

// At completion: "irp.information-overflow" when a buffered success claims more than the
// caller's output buffer holds.
void CheckInformation(const IrpRecord& record, NTSTATUS status, ULONG_PTR information);
// When the IRP is finished: copies buffered output back (never more than the caller's buffer).
void CopyBack(const IrpRecord& record, NTSTATUS status, ULONG_PTR information) noexcept;
// Frees the system buffer and every MDL on Irp->MdlAddress.
void ReleaseBuffers(IrpRecord& record) noexcept;

}  // namespace vesk::nt::io

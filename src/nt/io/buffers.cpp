/*
 * Gives an IRP the buffers its driver will work on, and settles them once the request is over.
 * Each Prepare function picks a transfer kind and, where output must travel back from a system
 * buffer, notes the destination and its limit in the record's header. CheckInformation and
 * CopyBack go by those notes alone and do not look at the device flags or control code again.
 * ReleaseBuffers has to come after CopyBack, which reads the system buffer that it frees.
 */
#include "nt/io/buffers.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "nt/core/pool.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/device.hpp"
#include "nt/io/mdl.hpp"
#include "nt/io/result.hpp"

namespace vesk::nt::io {
namespace {

// A system buffer of `size` bytes holding `input`; the rest holds what new pool holds.
unsigned char* NewSystemBuffer(ULONG size, const void* input, ULONG inputLength) {
    if (size == 0) return nullptr;
    auto* buffer = new unsigned char[size];
    // `input` may be null when `inputLength` is 0, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (inputLength != 0) std::memcpy(buffer, input, inputLength);
    // Callers keep `inputLength` at or below `size`; otherwise this subtraction would wrap.
    std::memset(buffer + inputLength, pool::kNewFill, size - inputLength);
    return buffer;
}

void UseSystemBuffer(IrpRecord& record, unsigned char* buffer) {
    // CopyBack and ReleaseBuffers use the header's pointer, so a driver that overwrites the IRP's
    // field does not change what is copied or freed.
    record.header.systemBuffer = buffer;
    record.irp.AssociatedIrp.SystemBuffer = buffer;
}

NTSTATUS DescribeDirect(IrpRecord& record, void* buffer, ULONG length) {
    if (length == 0) return STATUS_SUCCESS;
    PMDL mdl = mdl::DescribeCallerBuffer(buffer, length);
    if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record.irp.MdlAddress = mdl;
    return STATUS_SUCCESS;
}

Transfer TransferOf(const IrpRecord& record) {
    const ULONG flags = record.header.device->object.Flags;
    // Tested first, so a device with both flags set gets direct transfers.
    if (flags & DO_DIRECT_IO) return Transfer::Direct;
    if (flags & DO_BUFFERED_IO) return Transfer::Buffered;
    return Transfer::Neither;
}

}  // namespace

NTSTATUS PrepareRead(IrpRecord& record, void* buffer, ULONG length) {
    record.stack.Parameters.Read.Length = length;
    record.irp.UserBuffer = buffer;
    record.header.transfer = TransferOf(record);
    switch (record.header.transfer) {
        case Transfer::Direct:
            return DescribeDirect(record, buffer, length);
        case Transfer::Buffered:
            UseSystemBuffer(record, NewSystemBuffer(length, nullptr, 0));
            record.header.copiesBack = true;
            record.header.copyBackTo = buffer;
            record.header.copyBackLimit = length;
            return STATUS_SUCCESS;
        default:
            return STATUS_SUCCESS;
    }
}

NTSTATUS PrepareWrite(IrpRecord& record, const void* buffer, ULONG length) {
    record.stack.Parameters.Write.Length = length;
    record.irp.UserBuffer = const_cast<void*>(buffer);
    record.header.transfer = TransferOf(record);
    switch (record.header.transfer) {
        case Transfer::Direct:
            return DescribeDirect(record, const_cast<void*>(buffer), length);
        case Transfer::Buffered:
            UseSystemBuffer(record, NewSystemBuffer(length, buffer, length));
            return STATUS_SUCCESS;
        default:
            return STATUS_SUCCESS;
    }
}

NTSTATUS PrepareDeviceControl(IrpRecord& record, ULONG code, const void* input, ULONG inputLength,
                              void* output, ULONG outputLength) {
    auto& parameters = record.stack.Parameters.DeviceIoControl;
    parameters.IoControlCode = code;
    parameters.InputBufferLength = inputLength;
    parameters.OutputBufferLength = outputLength;
    record.irp.UserBuffer = output;
    // The low two bits of a control code hold its method, so the default case is METHOD_NEITHER
    // alone.
    switch (code & 3) {
        case METHOD_BUFFERED:
            record.header.transfer = Transfer::Buffered;
            // Input and output share this buffer: with 8 bytes in and 32 out, it has 32 bytes, the
            // first 8 copied and the other 24 filled. Output written at the start replaces the
            // input.
            UseSystemBuffer(record, NewSystemBuffer(std::max(inputLength, outputLength), input, inputLength));
            record.header.copiesBack = true;
            record.header.copyBackTo = output;
            // The limit is the output length, not the buffer's size: with 32 bytes in and 8 out,
            // at most 8 go back.
            record.header.copyBackLimit = outputLength;
            return STATUS_SUCCESS;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The input in a system buffer, the output buffer described by an MDL.
            record.header.transfer = Transfer::Direct;
            UseSystemBuffer(record, NewSystemBuffer(inputLength, input, inputLength));
            // If this fails, the system buffer is already attached and stays on the record until
            // ReleaseBuffers.
            return DescribeDirect(record, output, outputLength);
        default:
            record.header.transfer = Transfer::Neither;
            parameters.Type3InputBuffer = const_cast<void*>(input);
            return STATUS_SUCCESS;
    }
}

void CheckInformation(const IrpRecord& record, NTSTATUS status, ULONG_PTR information) {
    // Filling the buffer exactly is allowed: with a limit of 16, Information of 16 passes and 17
    // is reported.
    if (!record.header.copiesBack || IsError(status) || information <= record.header.copyBackLimit) return;
    verifier::Report("irp.information-overflow", DescribeIrp(record) + " completed with Information " +
                                                     std::to_string(information) +
                                                     " for an output buffer of " +
                                                     std::to_string(record.header.copyBackLimit) + " bytes");
}

void CopyBack(const IrpRecord& record, NTSTATUS status, ULONG_PTR information) noexcept {
    const IrpHeader& header = record.header;
    if (!header.copiesBack || IsError(status) || header.copyBackTo == nullptr ||
        header.systemBuffer == nullptr)
        return;
    // Compared at ULONG_PTR width, so a large Information is clamped rather than first cut down to
    // a small ULONG.
    const std::size_t bytes = std::min<ULONG_PTR>(information, header.copyBackLimit);
    std::memcpy(header.copyBackTo, header.systemBuffer, bytes);
}

void ReleaseBuffers(IrpRecord& record) noexcept {
    delete[] record.header.systemBuffer;
    // Cleared so that a repeated call deletes null, which does nothing.
    record.header.systemBuffer = nullptr;
    mdl::FreeChain(record.irp.MdlAddress);
}

}  // namespace vesk::nt::io

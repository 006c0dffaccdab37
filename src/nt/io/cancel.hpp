// Cancellation. IoSetCancelRoutine (a macro) swaps the routine with the InterlockedExchange export;
// IoCancelIrp takes the cancel spin lock, sets Irp->Cancel and Irp->CancelIrql, takes the routine
// with an atomic swap and calls it (at most once per routine set) with the lock held; the routine
// releases the lock. The IRP stays valid until the routine returns (IoCancelIrp holds it).
#pragma once

namespace vesk::nt::io {

struct FileRecord;

// Cancels every IRP on the file object that was issued before the call. The caller holds a
// reference on the file object. PASSIVE_LEVEL.
void CancelFileIo(FileRecord& file);

}  // namespace vesk::nt::io

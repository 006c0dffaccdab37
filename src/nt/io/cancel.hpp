// Cancellation. IoSetCancelRoutine (a macro) swaps the routine with the InterlockedExchange export;
// IoCancelIrp takes the cancel spin lock, sets Irp->Cancel and Irp->CancelIrql, takes the routine
// with an atomic swap and calls it (at most once per routine set) with the lock held; the routine
// releases the lock. As on NT, the canceller keeps the IRP only until it has taken the routine:
// from then on the IRP is the driver's, and a path that completes it while the routine runs frees
// it under the routine.
#pragma once

namespace vesk::nt::io {

struct FileRecord;
struct IrpRecord;

// Cancels every IRP on the file object that was issued before the call. The caller holds a
// reference on the file object. PASSIVE_LEVEL.
void CancelFileIo(FileRecord& file);

// IoCancelIrp for an IRP on which the caller has a hold (TryHold): the hold is given back before
// the cancel routine is called. Returns whether a routine was called. IRQL <= DISPATCH_LEVEL.
bool CancelHeldIrp(IrpRecord& record);

}  // namespace vesk::nt::io

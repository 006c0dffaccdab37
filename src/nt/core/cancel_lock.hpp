// The I/O manager's cancel spin lock: one global lock, taken by the driver with
// IoAcquireCancelSpinLock and by the stand-in (IoCancelIrp) through here. It is tracked like a
// driver lock, except that it may be held together with one driver lock.
#pragma once

#include <ntddk.h>

namespace vesk::nt::cancel_lock {

// Acquires the lock, raising to DISPATCH_LEVEL; returns the IRQL to hand back to Release (for a
// cancel routine: the IRP's CancelIrql). `call` names the caller in reports.
KIRQL Acquire(const char* call = "IoAcquireCancelSpinLock") noexcept;
// Releases the lock and lowers to `irql`.
void Release(KIRQL irql, const char* call = "IoReleaseCancelSpinLock") noexcept;
bool HeldByCurrentThread() noexcept;

// The lock word itself, so that reports can name it.
const KSPIN_LOCK* Word() noexcept;

}  // namespace vesk::nt::cancel_lock

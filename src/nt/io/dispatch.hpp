// Calling the driver's dispatch routines. The routine runs in the calling thread at
// PASSIVE_LEVEL inside a DriverCallScope; what it returns is checked against what it did:
// "irp.pending-not-marked", "irp.marked-pending-returned-other", "irp.status-mismatch" (completed
// with one status, returned another), "irp.returned-without-completing".
#pragma once

#include <ntddk.h>

#include "nt/io/irp.hpp"

namespace vesk::nt::io {

// Sends a built IRP to its device's dispatch routine for its major function, checks the result
// and drops the IRP's dispatch hold. Returns what the routine returned.
NTSTATUS CallDriver(IrpRecord& record);

// Whether this thread is inside a call into driver code made by the I/O manager (dispatch,
// cancel, DriverEntry, DriverUnload).
bool InsideDriverCall() noexcept;

// After a driver call that broke the rules (reported; only a capture lets the run get here):
// drops the spin locks the thread still holds and goes back to `irql`.
void RecoverAfterDriverCall(KIRQL irql) noexcept;

class DriverCallDepth {
public:
    DriverCallDepth() noexcept;
    ~DriverCallDepth();
    DriverCallDepth(const DriverCallDepth&) = delete;
    DriverCallDepth& operator=(const DriverCallDepth&) = delete;
};

}  // namespace vesk::nt::io

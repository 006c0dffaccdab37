// Calling the driver's dispatch routines. The routine runs in the calling thread at
// PASSIVE_LEVEL inside a DriverCallScope; what it returns is checked against what it did:
// "irp.pending-not-marked", "irp.marked-pending-returned-other", "irp.status-mismatch" (completed
// with one status, returned another), "irp.returned-without-completing".
#pragma once

#include <ntddk.h>

#include <functional>

#include "nt/io/irp.hpp"

namespace vesk::nt::io {

// Sends a built IRP to its device's dispatch routine for its major function, checks the result
// and drops the IRP's dispatch hold. Returns what the routine returned.
NTSTATUS CallDriver(IrpRecord& record);

// What a dispatch routine returned, for an observer on the thread that sent the request. The
// requests whose calls wait for them (the create of an open, the cleanup of a last handle, a close
// sent on this thread) report nothing else of it.
struct DispatchReturn {
    UCHAR major = 0;
    NTSTATUS returned = STATUS_PENDING;
    bool completed = false;  // IoCompleteRequest had been called on the IRP when the routine returned
};
using DispatchReturnObserver = std::function<void(const DispatchReturn&)>;
// Sets the observer of the requests this thread sends (null: none) and returns the one it
// replaces; the caller keeps it alive while it is set. It is called once the routine has returned
// and its result was checked, at PASSIVE_LEVEL outside driver calls, before the sender waits for
// the request; requests it sends itself are not reported to it.
DispatchReturnObserver* ObserveDispatchReturns(DispatchReturnObserver* observer) noexcept;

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

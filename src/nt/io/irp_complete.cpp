// Completing and finishing IRPs, with the verifier's completion rules: "irp.double-completion",
// "irp.completed-with-pending-status", "irp.completed-with-cancel-routine",
// "irp.used-after-completion" (also: IRP fields changed between completion and free, and a cancel
// routine set after completion),
// "irp.information-overflow" (buffers.cpp), "irql.too-high" and "lock.held-across-call".
#include <cstring>

#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/buffers.hpp"
#include "nt/io/completion.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/irp.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {
namespace {

// The I/O manager itself may write Cancel, CancelIrql and CancelRoutine late (IoCancelIrp), so the
// untouched-since-completion check leaves them out.
constexpr std::size_t kCancelFieldsBegin = offsetof(IRP, Cancel);
constexpr std::size_t kCancelFieldsEnd = offsetof(IRP, UserBuffer);

// The IRP and its stack location are one run of bytes, so the check is two compares: what comes
// before the Cancel fields, and everything after them to the end of the stack location.
static_assert(offsetof(IrpRecord, stack) == offsetof(IrpRecord, irp) + sizeof(IRP));
constexpr std::size_t kBodyBytes = sizeof(IRP) + sizeof(IO_STACK_LOCATION);

// Both halves of the check run only with the verifier's checks on (they change only between
// machines, so a snapshot is never compared without having been taken).
void TakeSnapshot(IrpRecord& record) {
    if (!verifier::ChecksOn()) [[unlikely]] return;
    const auto* body = reinterpret_cast<const unsigned char*>(&record.irp);
    std::memcpy(record.header.atCompletion, body, kCancelFieldsBegin);
    std::memcpy(record.header.atCompletion + kCancelFieldsEnd, body + kCancelFieldsEnd,
                kBodyBytes - kCancelFieldsEnd);
}

bool UntouchedSinceCompletion(const IrpRecord& record) {
    if (!verifier::ChecksOn()) [[unlikely]] return true;
    const auto* now = reinterpret_cast<const unsigned char*>(&record.irp);
    return std::memcmp(record.header.atCompletion, now, kCancelFieldsBegin) == 0 &&
           std::memcmp(record.header.atCompletion + kCancelFieldsEnd, now + kCancelFieldsEnd,
                       kBodyBytes - kCancelFieldsEnd) == 0;
}

}  // namespace

void FinishIrp(IrpRecord& record) {
    // No hold is left: nothing else may touch the IRP from here on.
    IrpHeader& header = record.header;
    if (!UntouchedSinceCompletion(record)) {
        verifier::Report("irp.used-after-completion",
                         DescribeIrp(record) + " was written after it was completed");
    }
    // Completion found no routine (or took it away), and IoCancelIrp only ever takes one.
    if (std::atomic_ref(record.irp.CancelRoutine).load(std::memory_order_acquire) != nullptr) {
        ReportCancelRoutineAfterCompletion(record, "IoCompleteRequest");
    }
    const IoOutcome outcome{header.completedStatus, header.completedInformation};
    CopyBack(record, outcome.status, outcome.information);
    ReleaseBuffers(record);

    FileRecord* file = header.file;
    const bool fileReference = header.holdsFileReference;
    Completion* requester = header.requester;
    if (file != nullptr && fileReference) UntrackIrp(*file, record);  // the close is not tracked
    // From here the header may go back to the free list at any moment (the dispatch call has
    // returned, or returns now): only the locals are used.
    FreeIrpBody(record);
    // The requester learns of the end last, when the IRP is freed and its file reference is gone,
    // so that what it sees next (a teardown, a close) finds nothing left over.
    if (file != nullptr && fileReference) DereferenceFile(*file);
    if (requester != nullptr) requester->Finish(outcome);
}

void CompleteWithoutDriver(IrpRecord& record, NTSTATUS status) {
    record.irp.IoStatus.Status = status;
    record.irp.IoStatus.Information = 0;
    record.header.completedStatus = status;
    record.header.completedInformation = 0;
    TakeSnapshot(record);
    record.header.state.store(IrpState::Completed, std::memory_order_release);
    Release(record);    // the completion's hold: finishes it
    DropClaim(record);  // the dispatch call's, which never comes
}

}  // namespace vesk::nt::io

using namespace vesk::nt;
using namespace vesk::nt::io;

extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    sched::Point(sched::Site::IrpComplete);
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    locks::ExpectNoDriverLockHeld("IoCompleteRequest");
    if (!IsIrp(Irp)) {
        verifier::Report("irp.not-an-irp", "IoCompleteRequest was given a pointer that is not an IRP");
        return;
    }
    IrpRecord& record = RecordOf(Irp);
    IrpState expected = IrpState::Active;
    if (!record.header.state.compare_exchange_strong(expected, IrpState::Completing,
                                                     std::memory_order_acq_rel)) {
        if (expected == IrpState::Free) {
            ReportUsedAfterCompletion(record, expected, "IoCompleteRequest");
        } else {
            verifier::Report("irp.double-completion",
                             "IoCompleteRequest: " + DescribeIrp(record) + " was already completed");
        }
        return;
    }

    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG_PTR information = Irp->IoStatus.Information;
    if (status == STATUS_PENDING) {
        verifier::Report("irp.completed-with-pending-status",
                         "IoCompleteRequest: " + DescribeIrp(record) + " completed with STATUS_PENDING");
    }
    if (std::atomic_ref(Irp->CancelRoutine).load(std::memory_order_acquire) != nullptr) {
        verifier::Report("irp.completed-with-cancel-routine",
                         "IoCompleteRequest: " + DescribeIrp(record) + " still has a cancel routine set");
        // Taken away, so that no cancellation can call it on a completed IRP.
        std::atomic_ref(Irp->CancelRoutine).store(nullptr, std::memory_order_release);
    }
    CheckInformation(record, status, information);

    // The mark IoMarkIrpPending left in the stack location (the IRP's only one) becomes
    // PendingReturned, as on NT; the dispatch-return check reads it from the header once the body
    // may be freed.
    const bool marked = (record.stack.Control & SL_PENDING_RETURNED) != 0;
    Irp->PendingReturned = marked ? TRUE : FALSE;
    record.header.markedPending.store(marked, std::memory_order_release);
    // As NT's completion does: the current stack location moves past the IRP's one location, so
    // that whoever still follows it (a cancel routine, say) reads beyond the IRP.
    ++Irp->Tail.Overlay.CurrentStackLocation;
    ++Irp->CurrentLocation;
    record.header.completedStatus = status;
    record.header.completedInformation = information;
    TakeSnapshot(record);
    record.header.state.store(IrpState::Completed, std::memory_order_release);
    Release(record);
}

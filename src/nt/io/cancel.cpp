#include "nt/io/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "nt/core/cancel_lock.hpp"
#include "nt/core/driver_call.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/device.hpp"
#include "nt/io/dispatch.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/irp.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {
namespace {

// The first IRP from `from` on that was issued no later than `upTo` and can be held, or null.
// Caller holds the file's lock.
IrpRecord* HoldNext(IrpRecord* from, std::uint64_t upTo) {
    for (; from != nullptr; from = from->header.fileNext) {
        if (from->header.sequence <= upTo && TryHold(*from)) return from;
    }
    return nullptr;
}

}  // namespace

void CancelFileIo(FileRecord& file) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "CancelIo");
    std::unique_lock hold(file.lock);
    // IRPs issued after this call started are left alone.
    std::uint64_t newest = 0;
    for (IrpRecord* each = file.inFlightHead; each != nullptr; each = each->header.fileNext) {
        newest = std::max(newest, each->header.sequence);
    }
    IrpRecord* current = HoldNext(file.inFlightHead, newest);
    while (current != nullptr) {
        // Each held IRP stays on the list (it leaves only when freed), so its successor can be
        // found after the cancel; the cancel routine runs with the file's lock released.
        hold.unlock();
        (void)IoCancelIrp(&current->irp);
        hold.lock();
        IrpRecord* next = HoldNext(current->header.fileNext, newest);
        hold.unlock();
        Release(*current);
        hold.lock();
        current = next;
    }
}

}  // namespace vesk::nt::io

using namespace vesk::nt;
using namespace vesk::nt::io;

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    if (!IsIrp(Irp)) {
        verifier::Report("irp.not-an-irp", "IoCancelIrp was given a pointer that is not an IRP");
        return FALSE;
    }
    IrpRecord& record = RecordOf(Irp);
    if (!TryHold(record)) {
        ReportUsedAfterCompletion(record, IrpState::Free, "IoCancelIrp");
        return FALSE;
    }
    if (record.header.state.load(std::memory_order_acquire) != IrpState::Active) {
        // Already completed: nothing to cancel. Completion left no routine, so one found now was
        // set afterwards; it is taken away, never called.
        if (std::atomic_ref(Irp->CancelRoutine).exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
            ReportCancelRoutineAfterCompletion(record, "IoCancelIrp");
        }
        Release(record);
        return FALSE;
    }

    const KIRQL irql = cancel_lock::Acquire("IoCancelIrp");
    std::atomic_ref(Irp->Cancel).store(TRUE, std::memory_order_release);
    // Written before the swap, so that a path that takes the routine back sees it too.
    Irp->CancelIrql = irql;
    sched::Point(sched::Site::CancelSwap, &Irp->CancelRoutine);
    const PDRIVER_CANCEL routine =
        std::atomic_ref(Irp->CancelRoutine).exchange(nullptr, std::memory_order_acq_rel);
    if (routine == nullptr) {
        cancel_lock::Release(irql, "IoCancelIrp");
        Release(record);
        return FALSE;
    }
    {
        DriverCallDepth depth;
        DriverCallScope scope("cancel routine");
        routine(&record.header.device->object, Irp);  // releases the cancel spin lock
    }
    RecoverAfterDriverCall(irql);
    // Only now may the IRP be freed: the routine has returned.
    Release(record);
    return TRUE;
}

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

// The oldest IRP of the file issued after `after` and no later than `upTo` that can be held, or
// null. Caller holds the file's lock.
IrpRecord* HoldOldest(FileRecord& file, std::uint64_t after, std::uint64_t upTo) {
    for (;;) {
        IrpRecord* oldest = nullptr;
        for (IrpRecord* each = file.inFlightHead; each != nullptr; each = each->header.fileNext) {
            const std::uint64_t sequence = each->header.sequence;
            if (sequence > after && sequence <= upTo &&
                (oldest == nullptr || sequence < oldest->header.sequence)) {
                oldest = each;
            }
        }
        if (oldest == nullptr || TryHold(*oldest)) return oldest;
        after = oldest->header.sequence;  // being finished: nothing to cancel
    }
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
    // In the order of issue. A cancelled IRP may be completed and freed while its routine runs, so
    // the next is looked for afresh each time, by its sequence.
    std::uint64_t done = 0;
    while (IrpRecord* current = HoldOldest(file, done, newest)) {
        done = current->header.sequence;
        hold.unlock();
        (void)CancelHeldIrp(*current);
        hold.lock();
    }
}

bool CancelHeldIrp(IrpRecord& record) {
    PIRP Irp = &record.irp;
    if (record.header.state.load(std::memory_order_acquire) != IrpState::Active) {
        // Already completed: nothing to cancel. Completion left no routine, so one found now was
        // set afterwards; it is taken away, never called.
        if (std::atomic_ref(Irp->CancelRoutine).exchange(nullptr, std::memory_order_acq_rel) != nullptr) {
            ReportCancelRoutineAfterCompletion(record, "IoCancelIrp");
        }
        Release(record);
        return false;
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
        return false;
    }
    PDEVICE_OBJECT device = &record.header.device->object;
    // The IRP is the routine's and the driver's from here: as on NT, nothing keeps it alive while
    // the routine runs, and a path that completes it meanwhile frees it. The point lets such a path
    // run between the swap and the routine's first look at the IRP, as another processor may.
    Release(record);
    sched::Point(sched::Site::CancelSwap, &Irp->CancelRoutine);
    {
        DriverCallDepth depth;
        DriverCallScope scope("cancel routine");
        routine(device, Irp);  // releases the cancel spin lock
    }
    RecoverAfterDriverCall(irql);
    return true;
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
    // The caller vouches for the IRP until the call has taken its routine; one already freed is
    // the caller's fault.
    IrpRecord& record = RecordOf(Irp);
    if (!TryHold(record)) {
        ReportUsedAfterCompletion(record, IrpState::Free, "IoCancelIrp");
        return FALSE;
    }
    return CancelHeldIrp(record) ? TRUE : FALSE;
}

#include "nt/io/dispatch.hpp"

#include <cstdio>
#include <string>

#include "nt/core/driver_call.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/spin_lock.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/device.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::nt::io {
namespace {

thread_local unsigned t_driverCallDepth = 0;
thread_local DispatchReturnObserver* t_dispatchObserver = nullptr;

// Tells this thread's observer, which is unset while it runs.
void TellObserver(const DispatchReturn& what) {
    DispatchReturnObserver* observer = t_dispatchObserver;
    if (observer == nullptr) return;
    t_dispatchObserver = nullptr;
    (*observer)(what);
    t_dispatchObserver = observer;
}

std::string StatusText(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Whether the dispatch routine marked the IRP pending: SL_PENDING_RETURNED in its stack location,
// where IoMarkIrpPending puts it. A live IRP's mark is read under a hold, so that a completion on
// another processor cannot free the body meanwhile; once the IRP is finished its completion's
// reading, kept in the header, is the answer.
bool MarkedPending(IrpRecord& record) {
    if (!TryHold(record)) return record.header.markedPending.load(std::memory_order_acquire);
    const bool marked = (record.stack.Control & SL_PENDING_RETURNED) != 0;
    Release(record);
    return marked;
}

// The dispatch-return rules for a return that is not a marked STATUS_PENDING.
[[gnu::noinline]] void CheckOtherReturn(const IrpRecord& record, NTSTATUS returned, bool marked) {
    // Texts are built only for a report: this runs for every request completed at once.
    auto what = [&] { return "the dispatch routine of " + DescribeIrp(record); };
    if (returned == STATUS_PENDING) {
        if (!marked) {
            verifier::Report("irp.pending-not-marked",
                             what() + " returned STATUS_PENDING without IoMarkIrpPending");
        }
        return;
    }
    if (marked) {
        verifier::Report("irp.marked-pending-returned-other",
                         what() + " called IoMarkIrpPending but returned " + StatusText(returned));
        return;
    }
    // Neither pending nor marked: the routine must have completed the IRP, with what it returns.
    const IrpState state = record.header.state.load(std::memory_order_acquire);
    if (state != IrpState::Completed && state != IrpState::Released) {
        verifier::Report(
            "irp.returned-without-completing",
            what() + " returned " + StatusText(returned) + " without completing it or marking it pending");
        return;
    }
    if (record.header.completedStatus != returned) {
        verifier::Report("irp.status-mismatch", what() + " completed it with " +
                                                    StatusText(record.header.completedStatus) +
                                                    " but returned " + StatusText(returned));
    }
}

void CheckReturn(IrpRecord& record, NTSTATUS returned) {
    const bool marked = MarkedPending(record);
    // A read parked by the driver returns a marked STATUS_PENDING, which breaks no rule.
    if (returned == STATUS_PENDING && marked) [[likely]] return;
    CheckOtherReturn(record, returned, marked);
}

}  // namespace

DriverCallDepth::DriverCallDepth() noexcept { ++t_driverCallDepth; }
DriverCallDepth::~DriverCallDepth() { --t_driverCallDepth; }

DispatchReturnObserver* ObserveDispatchReturns(DispatchReturnObserver* observer) noexcept {
    DispatchReturnObserver* previous = t_dispatchObserver;
    t_dispatchObserver = observer;
    return previous;
}

bool InsideDriverCall() noexcept { return t_driverCallDepth != 0; }

void RecoverAfterDriverCall(KIRQL irql) noexcept {
    if (locks::HeldDriverLocks() != 0 || locks::CancelLockHeld()) spin::AbandonHeld();
    if (CurrentIrql() != irql) SetCurrentIrql(irql);
}

NTSTATUS CallDriver(IrpRecord& record) {
    const UCHAR major = record.header.major;
    const char* name = MajorName(major);
    RequireIrqlAtMost(PASSIVE_LEVEL, name);
    PDEVICE_OBJECT device = &record.header.device->object;
    PDRIVER_DISPATCH routine = device->DriverObject->MajorFunction[major];
    const KIRQL entryIrql = CurrentIrql();

    sched::Point(sched::Site::Dispatch);
    NTSTATUS returned;
    {
        DriverCallDepth depth;
        DriverCallScope scope(name);
        returned = routine(device, &record.irp);
    }
    RecoverAfterDriverCall(entryIrql);
    // The IRP itself may be freed by now; the header is kept until the claim below goes.
    if (verifier::ChecksOn()) [[likely]] CheckReturn(record, returned);
    const bool completed = record.header.state.load(std::memory_order_acquire) != IrpState::Active;
    DropClaim(record);
    if (t_dispatchObserver != nullptr) TellObserver({major, returned, completed});
    return returned;
}

}  // namespace vesk::nt::io

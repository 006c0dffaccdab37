// The kernel's spin-lock calls; every lock given here is a driver lock.
#include "nt/core/lock_uses.hpp"
#include "nt/core/spin_lock.hpp"

#include <ntddk.h>

using namespace vesk::nt;

// Forwards each call to the spin layer with an API name as its label. The IRQL returned by
// KfAcquireSpinLock goes back through KfReleaseSpinLock, while the DpcLevel pair carries none.
extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    spin::Initialize(SpinLock, "KeInitializeSpinLock");
}

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    locks::NoteUse(SpinLock, locks::Use::Acquire, "KeAcquireSpinLock");
    return spin::Acquire(SpinLock, locks::Kind::Driver, "KeAcquireSpinLock");
}

extern "C" VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    spin::Release(SpinLock, NewIrql, "KeReleaseSpinLock");
}

extern "C" VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    locks::NoteUse(SpinLock, locks::Use::Acquire, "KeAcquireSpinLockAtDpcLevel");
    spin::AcquireAtDpcLevel(SpinLock, locks::Kind::Driver, "KeAcquireSpinLockAtDpcLevel");
}

extern "C" VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    spin::ReleaseFromDpcLevel(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

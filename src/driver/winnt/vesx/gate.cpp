// The pending gate: a count of a handle's requests in flight, with IdleEvent signalled while the
// count is 0. Cleanup and close wait on IdleEvent; close frees the record once the wait ends.
#include "vesx.h"

// A count change and its event change must be one step against every other enter and leave of the
// same gate, or an enter and a leave on two processors could leave IdleEvent signalled with a hold
// outstanding. The lock that makes them one step lives outside the record: a leave that has just
// set IdleEvent must still release it, and by then a waiting close may have freed the record.
#define GATE_LOCK_COUNT 32

static KSPIN_LOCK GateLocks[GATE_LOCK_COUNT];  // initialised once in DriverEntry, never freed

static PKSPIN_LOCK GateLockOf(POPEN_CONTEXT Open) {
    // Records are pool blocks of several hundred bytes; the low bits carry no information.
    return &GateLocks[((ULONG_PTR)Open >> 6) % GATE_LOCK_COUNT];
}

// PASSIVE_LEVEL, before any handle exists.
VOID PendingGateInitialize(VOID) {
    for (ULONG Index = 0; Index < GATE_LOCK_COUNT; Index++) {
        KeInitializeSpinLock(&GateLocks[Index]);
    }
}

// IRQL <= DISPATCH_LEVEL; the caller holds no spin lock.
VOID PendingEnter(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    if (InterlockedIncrement(&Open->PendingCount) == 1) {
        NdisResetEvent(&Open->IdleEvent);
    }
    KeReleaseSpinLock(Lock, OldIrql);
}

// IRQL <= DISPATCH_LEVEL; the caller holds no spin lock. The caller must not touch the record
// afterwards: the hold it gives back may be the one that keeps the record alive.
VOID PendingLeave(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    if (InterlockedDecrement(&Open->PendingCount) == 0) {
        NdisSetEvent(&Open->IdleEvent);
        // From here a waiting close may free the record; only the module-wide lock is touched.
    }
    KeReleaseSpinLock(Lock, OldIrql);
}

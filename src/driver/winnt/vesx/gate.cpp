// The pending gate: a count of a handle's requests in flight, with IdleEvent signalled while the
// count is 0. Cleanup and close wait on IdleEvent; close frees the record once the wait ends.
// The gate also keeps BindingState: whether requests may still enter depends on it, and an unbind
// and the close of the handle decide under the gate's lock which of them closes the binding.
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

// IRQL <= DISPATCH_LEVEL; the caller holds no spin lock. Enters only while the binding is open:
// an unbind marks it under the same lock, so every request either entered before the mark (and
// the unbind waits for it) or finds the mark and is refused without entering.
BOOLEAN PendingEnterIfBound(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    BOOLEAN Entered = (BOOLEAN)(READ_BINDING_STATE(Open) == BINDING_OPEN);
    if (Entered && InterlockedIncrement(&Open->PendingCount) == 1) {
        NdisResetEvent(&Open->IdleEvent);
    }
    KeReleaseSpinLock(Lock, OldIrql);
    return Entered;
}

// IRQL <= DISPATCH_LEVEL; the caller holds no spin lock. The caller must not touch the record
// afterwards: the hold it gives back may be the one that keeps the record alive.
VOID PendingLeave(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    LONG Count = InterlockedDecrement(&Open->PendingCount);
    if (Count == 0) {
        NdisSetEvent(&Open->IdleEvent);
        // From here a waiting close may free the record; only the module-wide lock is touched.
    } else if (Count == 1 && READ_BINDING_STATE(Open) == BINDING_UNBIND_WAIT) {
        // The hold left is the unbind's own, which keeps the record alive. The unbind takes this
        // lock once it wakes, so it cannot leave its frame (and the event) before this release.
        WRITE_BINDING_STATE(Open, BINDING_UNBINDING);
        NdisSetEvent((PNDIS_EVENT)READ_SHARED_POINTER(Open->UnbindEvent));
    }
    KeReleaseSpinLock(Lock, OldIrql);
}

// PASSIVE_LEVEL. Marks an open binding as being unbound and enters for the unbind, as one step;
// from here no request enters, and neither cleanup nor close gets past the gate until the unbind
// has left it. FALSE when the close of the handle already has the binding: the unbind then
// touches the record no more.
BOOLEAN PendingBeginUnbind(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    BOOLEAN Begun = (BOOLEAN)(READ_BINDING_STATE(Open) == BINDING_OPEN);
    if (Begun) {
        WRITE_BINDING_STATE(Open, BINDING_UNBINDING);
        if (InterlockedIncrement(&Open->PendingCount) == 1) {
            NdisResetEvent(&Open->IdleEvent);
        }
    }
    KeReleaseSpinLock(Lock, OldIrql);
    return Begun;
}

// PASSIVE_LEVEL, by the unbind while it holds the gate. Returns once its hold is the only one;
// Event is the caller's, set by the leave that makes it so.
VOID PendingWaitForOthers(POPEN_CONTEXT Open, PNDIS_EVENT Event) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    BOOLEAN Alone = (BOOLEAN)(InterlockedCompareExchange(&Open->PendingCount, 0, 0) == 1);
    if (!Alone) {
        WRITE_SHARED_POINTER(Open->UnbindEvent, Event);
        WRITE_BINDING_STATE(Open, BINDING_UNBIND_WAIT);
    }
    KeReleaseSpinLock(Lock, OldIrql);
    if (Alone) {
        return;
    }
    NdisWaitEvent(Event, 0);
    // The leave that set the event holds the lock until it is done with the event.
    KeAcquireSpinLock(Lock, &OldIrql);
    KeReleaseSpinLock(Lock, OldIrql);
}

// IRQL <= DISPATCH_LEVEL, by the unbind once the binding is closed: the handle is unbound from
// here on, and the unbind's hold is given back. The caller must not touch the record afterwards.
VOID PendingEndUnbind(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    WRITE_BINDING_STATE(Open, BINDING_UNBOUND);
    KeReleaseSpinLock(Lock, OldIrql);
    PendingLeave(Open);
}

// PASSIVE_LEVEL, by the close once its wait on IdleEvent has ended. An unbind that began after the
// wait holds the gate again; otherwise the close takes the binding, and an unbind coming later
// leaves it alone.
ULONG PendingClaimForClose(POPEN_CONTEXT Open) {
    PKSPIN_LOCK Lock = GateLockOf(Open);
    KIRQL OldIrql;
    KeAcquireSpinLock(Lock, &OldIrql);
    ULONG Claim;
    if (InterlockedCompareExchange(&Open->PendingCount, 0, 0) != 0) {
        Claim = CLOSE_WAIT_AGAIN;
    } else if (READ_BINDING_STATE(Open) == BINDING_OPEN &&
               READ_SHARED_POINTER(Open->BindingHandle) != NO_BINDING) {
        WRITE_BINDING_STATE(Open, BINDING_CLOSING);
        Claim = CLOSE_THE_BINDING;
    } else {
        Claim = CLOSE_ONLY_FREE;
    }
    KeReleaseSpinLock(Lock, OldIrql);
    return Claim;
}

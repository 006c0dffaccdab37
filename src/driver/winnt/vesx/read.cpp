// Parked reads: a read gets its partial MDL and packet up front and waits on ReadQueue for a frame.
// Whoever removes a packet from ReadQueue under ReadLock owns that read and alone completes it:
// the receive path (receive.cpp), a flush (cleanup's, an unbind's) or the cancel routine below.
// The queue is cancel-safe: a path other than the cancel routine takes a read only if it can
// also take back its cancel routine; a read whose routine IoCancelIrp has taken stays queued for
// that routine, so no path ever touches a read another path may have completed.
#include "vesx.h"

// Completes a read refused before any resource was taken. The gate is not entered.
static NTSTATUS RefuseRead(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// PASSIVE_LEVEL, no lock held. Returns STATUS_PENDING for a parked read, which is then completed
// by whichever path takes it off ReadQueue, possibly before this routine returns.
NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)Stack->FileObject->FsContext;

    if (READ_BINDING_STATE(Open) != BINDING_OPEN) {
        return RefuseRead(Irp, UNBOUND_STATUS);
    }
    if (READ_SHARED_BOOLEAN(Open->Closing) || Stack->Parameters.Read.Length < ETHERNET_HEADER_SIZE) {
        return RefuseRead(Irp, STATUS_UNSUCCESSFUL);
    }
    if (!PendingEnterIfBound(Open)) {
        return RefuseRead(Irp, UNBOUND_STATUS);
    }

    // The partial MDL describes the buffer from byte 14 on, where transferred data lands.
    PMDL SourceMdl = Irp->MdlAddress;
    PVOID VirtualAddress = MmGetMdlVirtualAddress(SourceMdl);
    PMDL Mdl = IoAllocateMdl(VirtualAddress, MmGetMdlByteCount(SourceMdl), FALSE, FALSE, NULL);
    if (Mdl == NULL) {
        RefuseRead(Irp, STATUS_INSUFFICIENT_RESOURCES);
        PendingLeave(Open);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoBuildPartialMdl(SourceMdl, Mdl, (PCHAR)VirtualAddress + ETHERNET_HEADER_SIZE, 0);
    Mdl->Next = NULL;

    PNDIS_PACKET Packet;
    NDIS_STATUS Status;
    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    NdisAllocatePacket(&Status, &Packet, Open->PacketPool);
    if (Status != NDIS_STATUS_SUCCESS) {
        IoFreeMdl(Mdl);
        KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);
        RefuseRead(Irp, STATUS_INSUFFICIENT_RESOURCES);
        PendingLeave(Open);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RESERVED(Packet)->Irp = Irp;
    RESERVED(Packet)->Mdl = Mdl;
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);
    NdisChainBufferAtFront(Packet, Mdl);

    // Closing and BindingState are tested again under ReadLock: cleanup and an unbind change them
    // before their flush, so it either finds this read on ReadQueue or the read is refused here.
    // Parking and setting the cancel routine happen under the same hold, so no other path can take
    // the read before the routine is set.
    KIRQL OldIrql;
    KeAcquireSpinLock(&Open->ReadLock, &OldIrql);
    if (READ_SHARED_BOOLEAN(Open->Closing) || READ_BINDING_STATE(Open) != BINDING_OPEN) {
        NTSTATUS Refused = READ_SHARED_BOOLEAN(Open->Closing) ? STATUS_UNSUCCESSFUL : UNBOUND_STATUS;
        KeReleaseSpinLock(&Open->ReadLock, OldIrql);
        CompleteUnfilledRead(Open, Packet, Refused);
        return Refused;
    }
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    InsertTailList(&Open->ReadQueue, &RESERVED(Packet)->Link);
    IoSetCancelRoutine(Irp, CancelQueuedRead);

    // A cancel that came before the routine was set found nothing to call. If the routine can be
    // taken back, no cancel routine will run and this path withdraws the read; if not, a cancel
    // routine has started and completes the read once it gets ReadLock.
    if (READ_SHARED_BOOLEAN(Irp->Cancel) && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&RESERVED(Packet)->Link);
        KeReleaseSpinLock(&Open->ReadLock, OldIrql);
        CompleteUnfilledRead(Open, Packet, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&Open->ReadLock, OldIrql);
    // From here the read may already be completed by another path.
    return STATUS_PENDING;
}

// DISPATCH_LEVEL with the cancel spin lock held on entry; returns at Irp->CancelIrql with it
// released. The one lock nesting of the driver: the cancel spin lock, then ReadLock. No other
// path completes a read whose routine has been taken, so the IRP is read safely before ReadLock.
VOID NTAPI CancelQueuedRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL CancelIrql = Irp->CancelIrql;
    POPEN_CONTEXT Open = (POPEN_CONTEXT)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext;

    KeAcquireSpinLockAtDpcLevel(&Open->ReadLock);
    // Released at the current level: the processor stays at DISPATCH_LEVEL while ReadLock is held.
    IoReleaseCancelSpinLock(KeGetCurrentIrql());

    PNDIS_PACKET Found = NULL;
    for (PLIST_ENTRY Link = Open->ReadQueue.Flink; Link != &Open->ReadQueue; Link = Link->Flink) {
        PNDIS_PACKET Packet = CONTAINING_RECORD(Link, NDIS_PACKET, ProtocolReserved);
        if (RESERVED(Packet)->Irp == Irp) {
            RemoveEntryList(Link);
            Found = Packet;
            break;
        }
    }
    KeReleaseSpinLock(&Open->ReadLock, CancelIrql);

    // Every other path leaves a read with a taken routine queued, so it is found; were it not, it
    // would be another path's to complete.
    if (Found != NULL) {
        CompleteUnfilledRead(Open, Found, STATUS_CANCELLED);
    }
}

// DISPATCH_LEVEL, ReadLock held. Takes the oldest parked read whose cancel routine it can take
// back off ReadQueue, or returns NULL. A read whose routine IoCancelIrp has already taken is left
// where it is: its cancel routine is on its way to ReadLock and completes it.
PNDIS_PACKET TakeParkedRead(POPEN_CONTEXT Open) {
    for (PLIST_ENTRY Link = Open->ReadQueue.Flink; Link != &Open->ReadQueue; Link = Link->Flink) {
        PNDIS_PACKET Packet = CONTAINING_RECORD(Link, NDIS_PACKET, ProtocolReserved);
        if (IoSetCancelRoutine(RESERVED(Packet)->Irp, NULL) != NULL) {
            // Whoever removes the packet from ReadQueue owns the read.
            RemoveEntryList(Link);
            return Packet;
        }
    }
    return NULL;
}

// IRQL <= DISPATCH_LEVEL, PoolLock held. Gives back a read packet: its partial MDL comes off the
// chain before either is freed, as NDIS requires of a packet it takes back.
VOID UnchainAndFreeReadPacket(PNDIS_PACKET Packet) {
    PNDIS_BUFFER Buffer;
    NdisUnchainBufferAtFront(Packet, &Buffer);
    if (RESERVED(Packet)->Mdl != NULL) {
        IoFreeMdl(RESERVED(Packet)->Mdl);
    }
    NdisFreePacket(Packet);
}

// IRQL <= DISPATCH_LEVEL, no lock held. Completes a read that received no frame - withdrawn,
// cancelled, flushed or unmappable - with Information 0 and no counter changed, and gives back its
// MDL, its packet and its hold on the gate. The caller owns the read: it is off ReadQueue, and
// its cancel routine was never set or has been taken.
VOID CompleteUnfilledRead(POPEN_CONTEXT Open, PNDIS_PACKET Packet, NTSTATUS Status) {
    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    PIRP Irp = RESERVED(Packet)->Irp;
    UnchainAndFreeReadPacket(Packet);
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);

    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

// IRQL <= DISPATCH_LEVEL, no lock held; by cleanup and by an unbind, each holding the gate.
// Completes every parked read with Status, but for those being cancelled, which their cancel
// routines complete; each read holds the gate until it is completed, so the caller's wait for the
// gate covers them. A read is parked only after a test under ReadLock of what the caller has
// already changed (Closing, BindingState), so none is parked behind the flush.
VOID FlushParkedReads(POPEN_CONTEXT Open, NTSTATUS Status) {
    for (;;) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&Open->ReadLock, &OldIrql);
        PNDIS_PACKET Packet = TakeParkedRead(Open);
        KeReleaseSpinLock(&Open->ReadLock, OldIrql);
        if (Packet == NULL) {
            return;
        }
        // Nothing was received into it.
        CompleteUnfilledRead(Open, Packet, Status);
    }
}

// Ending a handle: cleanup refuses new reads and writes, flushes the parked reads, waits until
// nothing is in flight and zeroes the binding's packet filter; close unbinds and frees the record.
#include "vesx.h"

// Any IRQL <= DISPATCH_LEVEL. Fills Request as the setting of the packet filter to 0, read from
// ZeroPacketFilter; by cleanup and by an unbind.
VOID PrepareZeroFilterRequest(PNDIS_REQUEST Request) {
    // Other handles' filter requests may be reading ZeroPacketFilter right now, so it is written
    // only if it somehow does not hold 0 already.
    if (READ_SHARED_ULONG(ZeroPacketFilter) != 0) {
        InterlockedExchange((LONG volatile*)&ZeroPacketFilter, 0);
    }
    Request->RequestType = NdisRequestSetInformation;
    Request->DATA.SET_INFORMATION.Oid = OID_GEN_CURRENT_PACKET_FILTER;
    Request->DATA.SET_INFORMATION.InformationBuffer = &ZeroPacketFilter;
    Request->DATA.SET_INFORMATION.InformationBufferLength = sizeof(ZeroPacketFilter);
    Request->DATA.SET_INFORMATION.BytesRead = 0;
}

// PASSIVE_LEVEL (NdisWaitEvent), no lock held. Returns STATUS_PENDING once the filter request is
// issued; RequestComplete then completes the cleanup request with the request's status.
NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext;

    // Set before the flush: DispatchRead tests it again under ReadLock before it parks a read, so
    // no read is parked once the flush has found ReadQueue empty.
    WRITE_SHARED_BOOLEAN(Open->Closing, TRUE);

    PendingEnter(Open);
    FlushParkedReads(Open, STATUS_CANCELLED);
    PendingLeave(Open);

    NdisWaitEvent(&Open->IdleEvent, 0);

    // A binding that is being unbound, or is gone, takes no filter request: the unbind zeroes the
    // filter itself, and an unbound handle's cleanup has nothing left to do.
    if (!PendingEnterIfBound(Open)) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    PLIST_ENTRY Link = ExInterlockedRemoveHeadList(&Open->RequestFreeList, &Open->RequestLock);
    if (Link == NULL) {
        // Control requests that came after the wait hold every block; the filter stays as it is.
        PendingLeave(Open);
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    PREQUEST_BLOCK Block = CONTAINING_RECORD(Link, REQUEST_BLOCK, Link);

    PNDIS_REQUEST Request = &Block->Request;
    PrepareZeroFilterRequest(Request);
    Block->Irp = Irp;
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;

    NDIS_STATUS Status;
    NdisRequest(&Status, READ_SHARED_POINTER(Open->BindingHandle), Request);
    // Once pending, the block and the cleanup request are RequestComplete's.
    if (Status != NDIS_STATUS_PENDING) {
        RequestComplete(Open, Request, Status);
    }
    return STATUS_PENDING;
}

// PASSIVE_LEVEL (NdisWaitEvent), no lock held. Claims the binding for the close that Irp stands
// for (the handle's close, or the create refusing another medium), once the gate is idle:
// completion routines leave the gate after they complete their request, so the record may still
// be in use until then, and an unbind that begins after the wait holds the gate again, so the
// claim waits for it to end. Irp goes into the OpenCloseIrp slot, where CloseAdapterComplete tells
// the two closes apart. FALSE when an unbind has closed the binding already: the record is freed
// and the caller only completes Irp.
BOOLEAN ClaimBindingForClose(POPEN_CONTEXT Open, PIRP Irp) {
    ULONG Claim;
    do {
        NdisWaitEvent(&Open->IdleEvent, 0);
        Claim = PendingClaimForClose(Open);
    } while (Claim == CLOSE_WAIT_AGAIN);

    WRITE_SHARED_POINTER(Open->OpenCloseIrp, Irp);
    if (Claim == CLOSE_ONLY_FREE) {
        NdisFreePacketPool(Open->PacketPool);
        ExFreePool(Open);
        return FALSE;
    }
    return TRUE;
}

// PASSIVE_LEVEL, no lock held. Closes a binding ClaimBindingForClose claimed; CloseAdapterComplete
// then frees the record and completes the IRP in the slot, perhaps before this returns.
VOID CloseClaimedBinding(POPEN_CONTEXT Open) {
    NDIS_HANDLE BindingHandle = READ_SHARED_POINTER(Open->BindingHandle);
    // Cleared before the call: a pending close may free the record before NdisCloseAdapter returns.
    WRITE_SHARED_POINTER(Open->BindingHandle, NO_BINDING);
    NDIS_STATUS Status;
    NdisCloseAdapter(&Status, BindingHandle);
    // From here CloseAdapterComplete may already have freed the record.
    if (Status != NDIS_STATUS_PENDING) {
        CloseAdapterComplete(Open, Status);
    }
}

// PASSIVE_LEVEL (NdisWaitEvent), no lock held. Returns STATUS_PENDING once the binding's close has
// begun; CloseAdapterComplete then frees the record and completes the close. A handle whose
// binding an unbind has closed only frees.
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext;
    if (!ClaimBindingForClose(Open, Irp)) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    CloseClaimedBinding(Open);
    return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL, no lock held; NDIS's completion of the close, also called by
// DispatchClose. Whatever NDIS reports, the handle is gone: the close succeeds. The completion of
// an unbind's pended close finishes the unbind instead.
VOID NTAPI CloseAdapterComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status) {
    UNREFERENCED_PARAMETER(Status);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    if (READ_BINDING_STATE(Open) == BINDING_UNBINDING) {
        // The pended close of an unbind, which holds the gate until this finishes it.
        FinishUnbind(Open, TRUE);
        return;
    }
    PIRP Irp = (PIRP)READ_SHARED_POINTER(Open->OpenCloseIrp);

    // The gate was idle when the close began, so no packet of the pool is in use.
    NdisFreePacketPool(Open->PacketPool);
    ExFreePool(Open);

    // A create IRP: the open closed a binding of another medium than 802.3 (open.cpp), and fails.
    Irp->IoStatus.Status = IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_CREATE
                               ? MEDIUM_REFUSED_STATUS
                               : STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

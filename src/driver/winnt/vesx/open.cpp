// Opening a handle: its OPEN_CONTEXT, and its own binding to the adapter "NIC Binding" names.
#include "vesx.h"

static VOID EndOpen(POPEN_CONTEXT Open, PIRP Irp, NDIS_STATUS Status, UINT Medium);
static VOID RefuseBinding(POPEN_CONTEXT Open, PIRP Irp);
static VOID QueryMaximumTotalSize(POPEN_CONTEXT Open, PIRP Irp);

// The media the open offers NDIS, and the index of the one the driver works with.
#define OFFERED_MEDIA 2
#define MEDIUM_802_3_INDEX 0

// Slots of the create IRP's DriverContext while its open pends at NDIS (the IRP is the driver's
// until it completes; slot 0 later takes the size answer). OPEN_WAITER_SLOT holds DispatchCreate's
// event for as long as DispatchCreate may want the end of the open handed to it: whoever takes
// the event out of the slot first decides who ends the open.
#define OPEN_WAITER_SLOT 1
#define OPEN_STATUS_SLOT 2

// PASSIVE_LEVEL. Returns STATUS_PENDING once the create request is marked pending; it is then
// completed by OpenAdapterComplete, possibly before this routine returns.
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION Extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

    // The device has no files below it: "\Device\vesk\anything" names nothing that exists.
    if (Stack->FileObject->FileName.Length != 0) {
        Irp->IoStatus.Status = STATUS_OBJECT_NAME_NOT_FOUND;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    POPEN_CONTEXT Open =
        (POPEN_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(OPEN_CONTEXT), VESX_POOL_TAG);
    if (Open == NULL) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Open, sizeof(OPEN_CONTEXT));
    // A failed create yields no handle, so no later request reads FsContext of this file object.
    Stack->FileObject->FsContext = Open;
    WRITE_SHARED_POINTER(Open->BindingHandle, NO_BINDING);
    Open->DeviceExtension = Extension;
    WRITE_SHARED_POINTER(Open->OpenCloseIrp, Irp);

    NDIS_STATUS Status;
    NdisAllocatePacketPool(&Status, &Open->PacketPool, PACKET_POOL_SIZE, sizeof(PACKET_RESERVED));
    if (Status != NDIS_STATUS_SUCCESS) {
        ExFreePool(Open);
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Everything a handler may need is in place before NdisOpenAdapter: from that call on NDIS may
    // call any handler of the binding with this record.
    InitializeListHead(&Open->ResetQueue);
    KeInitializeSpinLock(&Open->ReadLock);
    Open->PendingCount = 0;
    InitializeListHead(&Open->ReadQueue);
    NdisInitializeEvent(&Open->IdleEvent);
    NdisSetEvent(&Open->IdleEvent);
    KeInitializeSpinLock(&Open->RequestLock);
    InitializeListHead(&Open->RequestFreeList);
    KeInitializeSpinLock(&Open->PoolLock);
    for (ULONG Index = 0; Index < REQUEST_BLOCK_COUNT; Index++) {
        ExInterlockedInsertTailList(&Open->RequestFreeList, &Open->RequestBlocks[Index].Link,
                                    &Open->RequestLock);
    }

    // Marked pending before the open starts: the completion may run on another processor before
    // NdisOpenAdapter returns.
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;

    PWSTR AdapterName;
    if (QueryAdapterName(&AdapterName) != STATUS_SUCCESS) {
        // Frees the pool and the record as a failed open does.
        EndOpen(Open, Irp, STATUS_INSUFFICIENT_RESOURCES, MEDIUM_802_3_INDEX);
        return STATUS_PENDING;
    }

    // A binding of another medium is closed again, which needs PASSIVE_LEVEL; OpenAdapterComplete
    // may run at DISPATCH_LEVEL, so until this routine knows the medium it asks for the end of a
    // pended open to be handed back to it.
    NDIS_EVENT OpenEnded;
    NdisInitializeEvent(&OpenEnded);
    Irp->Tail.Overlay.DriverContext[OPEN_WAITER_SLOT] = &OpenEnded;

    // NdisOpenAdapter uses the name, the media and the three out-parameters only during the call.
    NDIS_STRING AdapterString;
    RtlInitUnicodeString(&AdapterString, AdapterName);
    NDIS_MEDIUM MediumArray[OFFERED_MEDIA] = {NdisMedium802_3, NdisMediumWan};
    NDIS_STATUS OpenErrorStatus;
    UINT SelectedMediumIndex = MEDIUM_802_3_INDEX;
    NdisOpenAdapter(&Status, &OpenErrorStatus, &Open->BindingHandle, &SelectedMediumIndex, MediumArray,
                    OFFERED_MEDIA, Extension->ProtocolHandle, Open, &AdapterString, 0, NULL);
    // An open that succeeded at once may be unbound before EndOpen runs, and an unbind uses the
    // slot of OpenCloseIrp: the create IRP is passed from the local.
    if (Status != NDIS_STATUS_PENDING) {
        EndOpen(Open, Irp, Status, SelectedMediumIndex);
    } else {
        // An 802.3 open may end in OpenAdapterComplete: the event is taken back, and once it is,
        // the completion may already have freed the record and completed the IRP, so nothing but
        // locals is touched. While the slot holds the event the completion completes nothing, so
        // the IRP is still there to take it back from.
        PVOID Waiter = NULL;
        if (SelectedMediumIndex == MEDIUM_802_3_INDEX) {
            Waiter = InterlockedExchangePointer(&Irp->Tail.Overlay.DriverContext[OPEN_WAITER_SLOT], NULL);
        }
        if (Waiter == NULL) {
            // OpenAdapterComplete has the event, or another medium must be refused here: the end
            // of the open is this routine's, once the completion has set the event.
            NdisWaitEvent(&OpenEnded, 0);
            NDIS_STATUS OpenStatus =
                (NDIS_STATUS)(ULONG_PTR)Irp->Tail.Overlay.DriverContext[OPEN_STATUS_SLOT];
            EndOpen(Open, Irp, OpenStatus, SelectedMediumIndex);
        }
    }
    ExFreePool(AdapterName);
    return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL, no lock held; NDIS's completion of the open, also called by
// DispatchCreate. A failed open frees the pool and the record before the create completes; a
// binding that opened is asked for its maximum total frame size before the create completes, so
// that no write can come before the size is known.
VOID NTAPI OpenAdapterComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                               NDIS_STATUS OpenErrorStatus) {
    UNREFERENCED_PARAMETER(OpenErrorStatus);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    // NDIS unbinds a binding only once the completion of its open has returned, so the slot still
    // holds the create IRP here.
    PIRP Irp = (PIRP)READ_SHARED_POINTER(Open->OpenCloseIrp);
    // Written before the event is taken: DispatchCreate reads it once the event is set.
    Irp->Tail.Overlay.DriverContext[OPEN_STATUS_SLOT] = (PVOID)(ULONG_PTR)Status;
    PNDIS_EVENT Waiter =
        (PNDIS_EVENT)InterlockedExchangePointer(&Irp->Tail.Overlay.DriverContext[OPEN_WAITER_SLOT], NULL);
    if (Waiter != NULL) {
        // DispatchCreate ends the open at PASSIVE_LEVEL; from the set on it may free the event.
        NdisSetEvent(Waiter);
        return;
    }
    // DispatchCreate took the event back: it found the medium to be 802.3.
    EndOpen(Open, Irp, Status, MEDIUM_802_3_INDEX);
}

// IRQL <= DISPATCH_LEVEL, no lock held; PASSIVE_LEVEL when the open succeeded on another medium
// than 802.3. The end of the open, with its create IRP.
static VOID EndOpen(POPEN_CONTEXT Open, PIRP Irp, NDIS_STATUS Status, UINT Medium) {
    if (Status == NDIS_STATUS_SUCCESS && Medium != MEDIUM_802_3_INDEX) {
        // The handle would send and read 802.3 frames on an adapter of another framing.
        RefuseBinding(Open, Irp);
        return;
    }
    if (Status == NDIS_STATUS_SUCCESS) {
        QueryMaximumTotalSize(Open, Irp);
        return;
    }
    NdisFreePacketPool(Open->PacketPool);
    ExFreePool(Open);
    // The record is gone, so the create must fail: a status of the success or informational
    // classes would give the caller a handle whose FsContext is already freed.
    if (NT_SUCCESS(Status)) {
        Status = NDIS_STATUS_FAILURE;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// PASSIVE_LEVEL (NdisCloseAdapter, NdisWaitEvent), no lock held. Closes a binding the open made
// on another medium than 802.3; the create fails with MEDIUM_REFUSED_STATUS once the binding is
// closed, and the record goes with it, as in a close of the handle. NDIS may already be unbinding
// it (the open has finished): as the close does, the binding is claimed once the gate is idle.
static VOID RefuseBinding(POPEN_CONTEXT Open, PIRP Irp) {
    if (!ClaimBindingForClose(Open, Irp)) {
        // An unbind has closed the binding already.
        Irp->IoStatus.Status = MEDIUM_REFUSED_STATUS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    // CloseAdapterComplete fails the create, perhaps before this returns.
    CloseClaimedBinding(Open);
}

// IRQL <= DISPATCH_LEVEL, no lock held. Queries OID_GEN_MAXIMUM_TOTAL_SIZE through a request
// block, holding the gate like any request; RequestComplete hands the answer to FinishOpen. The
// answer lands in the create IRP's DriverContext, the driver's own while the create is pending.
static VOID QueryMaximumTotalSize(POPEN_CONTEXT Open, PIRP Irp) {
    if (!PendingEnterIfBound(Open)) {
        // Unbound already (an open that succeeded at once): the handle comes to exist unbound.
        Open->MaximumTotalSize = DEFAULT_MAXIMUM_TOTAL_SIZE;
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return;
    }
    // A new handle has all four blocks free.
    PLIST_ENTRY Link = ExInterlockedRemoveHeadList(&Open->RequestFreeList, &Open->RequestLock);
    PREQUEST_BLOCK Block = CONTAINING_RECORD(Link, REQUEST_BLOCK, Link);
    Block->Irp = Irp;
    PVOID Answer = &Irp->Tail.Overlay.DriverContext[0];
    RtlZeroMemory(Answer, sizeof(ULONG));
    PNDIS_REQUEST Request = &Block->Request;
    Request->RequestType = NdisRequestQueryInformation;
    Request->DATA.QUERY_INFORMATION.Oid = OID_GEN_MAXIMUM_TOTAL_SIZE;
    Request->DATA.QUERY_INFORMATION.InformationBuffer = Answer;
    Request->DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(ULONG);
    Request->DATA.QUERY_INFORMATION.BytesWritten = 0;

    NDIS_STATUS Status;
    NdisRequest(&Status, READ_SHARED_POINTER(Open->BindingHandle), Request);
    if (Status != NDIS_STATUS_PENDING) {
        RequestComplete(Open, Request, Status);
    }
}

// IRQL <= DISPATCH_LEVEL, no lock held; by RequestComplete once the size query has finished and
// its block is free again. The open has succeeded whatever the query reports: an adapter that
// does not answer, or answers with less than a header, gets the 802.3 size; one that can carry
// more than a USHORT counts is held to 65535 bytes.
VOID FinishOpen(POPEN_CONTEXT Open, PIRP Irp, NDIS_STATUS QueryStatus, UINT BytesWritten) {
    ULONG Size;
    RtlCopyMemory(&Size, &Irp->Tail.Overlay.DriverContext[0], sizeof(Size));
    if (QueryStatus != NDIS_STATUS_SUCCESS || BytesWritten < sizeof(ULONG) || Size < ETHERNET_HEADER_SIZE) {
        Size = DEFAULT_MAXIMUM_TOTAL_SIZE;
    }
    if (Size > 0xFFFF) {
        Size = 0xFFFF;
    }
    // Written before the create completes: every request of the handle comes after.
    Open->MaximumTotalSize = (USHORT)Size;
    // From this completion on the handle exists.
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

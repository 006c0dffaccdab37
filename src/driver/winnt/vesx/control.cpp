// Device control: OID pass-through, reset, the receive filter's settings and the statistics, each
// admitted only while one of the handle's four request blocks is free; and the completions that
// give the blocks back.
#include "vesx.h"

// RequestType of a held block whose request was never handed to NDIS (every code but an admitted
// OID request), so that RequestComplete writes nothing back into its buffer. NDIS's value 3 is
// NdisRequestOpen, which a protocol never hands to NdisRequest, so no issued request carries it.
#define REQUEST_NOT_ISSUED ((NDIS_REQUEST_TYPE)3)

// The length rules of an OID_BUFFER. The Length rule subtracts from InputBufferLength, which is at
// least 9 by then, so no large Length can overflow a sum and pass.
static BOOLEAN OidBufferIsValid(PIO_STACK_LOCATION Stack, POID_BUFFER OidBuffer) {
    ULONG InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (InputLength != OutputLength || InputLength < OID_BUFFER_HEADER_SIZE + 1) {
        return FALSE;
    }
    return (BOOLEAN)(OidBuffer->Length <= InputLength - OID_BUFFER_HEADER_SIZE);
}

// Seven counters, each read whole; they are not one snapshot.
static VOID CopyStatistics(POPEN_STATISTICS Destination, POPEN_CONTEXT Open) {
    Destination->BytesSent = STATS_READ(Open->Stats.BytesSent);
    Destination->SendsIssued = STATS_READ(Open->Stats.SendsIssued);
    Destination->SendsCompleted = STATS_READ(Open->Stats.SendsCompleted);
    Destination->FramesIndicated = STATS_READ(Open->Stats.FramesIndicated);
    Destination->FramesDropped = STATS_READ(Open->Stats.FramesDropped);
    Destination->BytesReceived = STATS_READ(Open->Stats.BytesReceived);
    Destination->ReadsCompleted = STATS_READ(Open->Stats.ReadsCompleted);
}

// PASSIVE_LEVEL, no lock held. Hands an admitted OID request to NDIS; from NdisRequest on the block
// and the request are RequestComplete's, which may run before NdisRequest returns.
static VOID IssueOidRequest(POPEN_CONTEXT Open, PNDIS_REQUEST Request, ULONG ControlCode,
                            POID_BUFFER OidBuffer) {
    // The set and query forms share their layout up to BytesRead and BytesWritten.
    Request->RequestType =
        ControlCode == IOCTL_SET_OID ? NdisRequestSetInformation : NdisRequestQueryInformation;
    Request->DATA.QUERY_INFORMATION.Oid = OidBuffer->Oid;
    Request->DATA.QUERY_INFORMATION.InformationBuffer = OidBuffer->Data;
    Request->DATA.QUERY_INFORMATION.InformationBufferLength = OidBuffer->Length;
    // The block keeps the count of its last request; a request answered without one reports 0.
    Request->DATA.QUERY_INFORMATION.BytesWritten = 0;

    NDIS_STATUS Status;
    NdisRequest(&Status, READ_SHARED_POINTER(Open->BindingHandle), Request);
    if (Status != NDIS_STATUS_PENDING) {
        RequestComplete(Open, Request, Status);
    }
}

// PASSIVE_LEVEL, no lock held. Under ReadLock, so that the receive filter copies the old or the new
// address whole, never a mix.
static VOID SetStationAddress(POPEN_CONTEXT Open, const UCHAR* Address) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&Open->ReadLock, &OldIrql);
    RtlCopyMemory(Open->StationAddress, Address, ETHERNET_ADDRESS_SIZE);
    KeReleaseSpinLock(&Open->ReadLock, OldIrql);
}

// PASSIVE_LEVEL, no lock held. Returns STATUS_PENDING for every admitted request, which is
// completed by RequestComplete or ResetComplete, possibly before this routine returns.
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG ControlCode = Stack->Parameters.DeviceIoControl.IoControlCode;
    POPEN_CONTEXT Open = (POPEN_CONTEXT)Stack->FileObject->FsContext;

    // A handle whose adapter went away answers every code at once, as its reads and writes do.
    if (!PendingEnterIfBound(Open)) {
        Irp->IoStatus.Status = UNBOUND_STATUS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return UNBOUND_STATUS;
    }
    PLIST_ENTRY Link = ExInterlockedRemoveHeadList(&Open->RequestFreeList, &Open->RequestLock);
    if (Link == NULL) {
        PendingLeave(Open);
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    PREQUEST_BLOCK Block = CONTAINING_RECORD(Link, REQUEST_BLOCK, Link);
    PNDIS_REQUEST Request = &Block->Request;
    Block->Irp = Irp;
    Request->RequestType = REQUEST_NOT_ISSUED;
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;

    PVOID Buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    NDIS_STATUS Status;

    switch (ControlCode) {
        case IOCTL_RESET:
            // Queued before the reset is issued, since a reset completion may come before NdisReset
            // returns. From the insertion on, a completion of an earlier reset may take this request;
            // the record stays alive regardless, since every completion not yet applied has a queued
            // request (with its hold on the gate) to take, so the gate cannot empty before this
            // routine's own reset has been completed.
            Irp->Tail.Overlay.DriverContext[0] = Block;
            ExInterlockedInsertTailList(&Open->ResetQueue, &Irp->Tail.Overlay.ListEntry, &Open->RequestLock);
            NdisReset(&Status, READ_SHARED_POINTER(Open->BindingHandle));
            if (Status != NDIS_STATUS_PENDING) {
                ResetComplete(Open, Status);
            }
            break;

        case IOCTL_SET_OID:
        case IOCTL_QUERY_OID:
            if (OidBufferIsValid(Stack, (POID_BUFFER)Buffer)) {
                IssueOidRequest(Open, Request, ControlCode, (POID_BUFFER)Buffer);
            } else {
                RequestComplete(Open, Request, STATUS_UNSUCCESSFUL);
            }
            break;

        case IOCTL_GET_STATISTICS:
            if (InputLength >= OPEN_STATISTICS_SIZE && OutputLength >= OPEN_STATISTICS_SIZE) {
                CopyStatistics((POPEN_STATISTICS)Buffer, Open);
                Irp->IoStatus.Information = OPEN_STATISTICS_SIZE;
                RequestComplete(Open, Request, STATUS_SUCCESS);
            } else {
                RequestComplete(Open, Request, STATUS_UNSUCCESSFUL);
            }
            break;

        case IOCTL_SET_STATION_ADDRESS:
            if (InputLength >= ETHERNET_ADDRESS_SIZE) {
                SetStationAddress(Open, (const UCHAR*)Buffer);
                Irp->IoStatus.Information = 0;
                RequestComplete(Open, Request, STATUS_SUCCESS);
            } else {
                RequestComplete(Open, Request, STATUS_UNSUCCESSFUL);
            }
            break;

        case IOCTL_ACCEPT_ALL_OFF:
        case IOCTL_ACCEPT_ALL_ON:
            WRITE_SHARED_BOOLEAN(Open->AcceptAll, (BOOLEAN)(ControlCode == IOCTL_ACCEPT_ALL_ON));
            Irp->IoStatus.Information = 0;
            RequestComplete(Open, Request, STATUS_SUCCESS);
            break;

        case IOCTL_RESERVED_7:
            Status = ReservedControlHook(Open, Buffer, InputLength);
            Irp->IoStatus.Information = 0;
            RequestComplete(Open, Request, Status);
            break;

        default:
            // Nothing is written into the buffer and Information stays as it came.
            RequestComplete(Open, Request, STATUS_UNSUCCESSFUL);
            break;
    }
    return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL, no lock held; NDIS's completion of a request, also called for every
// control request finished at once, for cleanup's filter request and for the open's size query.
// Request is the Request of one of this handle's blocks.
VOID NTAPI RequestComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST Request, NDIS_STATUS Status) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    PREQUEST_BLOCK Block = CONTAINING_RECORD(Request, REQUEST_BLOCK, Request);
    PIRP Irp = Block->Irp;
    if (Irp == NULL) {
        // An unbind's filter request: the unbind waits for it, holding the gate, and goes on with
        // the block free again. Setting the event is the last touch of the record here.
        PNDIS_EVENT Event = (PNDIS_EVENT)READ_SHARED_POINTER(Open->UnbindEvent);
        ExInterlockedInsertTailList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
        NdisSetEvent(Event);
        return;
    }
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    if (Stack->MajorFunction == IRP_MJ_CREATE) {
        // The open's query of the maximum total frame size. Its block goes back to the head it
        // came from, so that the new handle starts with its blocks in index order.
        UINT BytesWritten = Request->DATA.QUERY_INFORMATION.BytesWritten;
        ExInterlockedInsertHeadList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
        FinishOpen(Open, Irp, Status, BytesWritten);
        return;
    }

    // Only an OID request that went to NDIS has an OID_BUFFER to update; cleanup's filter request
    // went to NDIS too, but its request carries no buffer.
    if (Stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && Request->RequestType != REQUEST_NOT_ISSUED) {
        // BytesRead and BytesWritten share one position.
        ((POID_BUFFER)Irp->AssociatedIrp.SystemBuffer)->Length = Request->DATA.QUERY_INFORMATION.BytesWritten;
        Irp->IoStatus.Information = Stack->Parameters.DeviceIoControl.InputBufferLength;
    }

    // Given back before the request completes, so that whenever the gate is empty all four blocks
    // are free. From here another request may take the block.
    ExInterlockedInsertTailList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

// IRQL <= DISPATCH_LEVEL, no lock held; NDIS's completion of a reset, also called when NdisReset
// finishes at once. Resets pair with completions by order only: each finishes the oldest queued
// reset request, which carries its block in DriverContext[0].
VOID NTAPI ResetComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status) {
    UNREFERENCED_PARAMETER(Status);  // a failed reset is not reported
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    PLIST_ENTRY Link = ExInterlockedRemoveHeadList(&Open->ResetQueue, &Open->RequestLock);
    if (Link == NULL) {
        return;
    }
    PIRP Irp = CONTAINING_RECORD(Link, IRP, Tail.Overlay.ListEntry);
    PREQUEST_BLOCK Block = (PREQUEST_BLOCK)Irp->Tail.Overlay.DriverContext[0];

    ExInterlockedInsertTailList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

// PASSIVE_LEVEL. The reserved control code's hook: nothing to do yet.
NTSTATUS ReservedControlHook(POPEN_CONTEXT Open, PVOID Buffer, ULONG Length) {
    UNREFERENCED_PARAMETER(Open);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_SUCCESS;
}

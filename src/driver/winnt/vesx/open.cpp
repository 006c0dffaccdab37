// Opening a handle: its OPEN_CONTEXT, and its own binding to the adapter "NIC Binding" names.
#include "vesx.h"

// PASSIVE_LEVEL. Returns STATUS_PENDING once the create request is marked pending; it is then
// completed by OpenAdapterComplete, possibly before this routine returns.
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION Extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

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
        OpenAdapterComplete(Open, STATUS_INSUFFICIENT_RESOURCES, 0);
        return STATUS_PENDING;
    }

    // NdisOpenAdapter uses the name, the media and the two status locals only during the call.
    NDIS_STRING AdapterString;
    RtlInitUnicodeString(&AdapterString, AdapterName);
    NDIS_MEDIUM MediumArray[2] = {NdisMedium802_3, NdisMediumWan};
    NDIS_STATUS OpenErrorStatus;
    UINT SelectedMediumIndex;
    NdisOpenAdapter(&Status, &OpenErrorStatus, &Open->BindingHandle, &SelectedMediumIndex, MediumArray, 2,
                    Extension->ProtocolHandle, Open, &AdapterString, 0, NULL);
    // From here OpenAdapterComplete may already have freed the record: only locals are touched.
    if (Status != NDIS_STATUS_PENDING) {
        OpenAdapterComplete(Open, Status, 0);
    }
    ExFreePool(AdapterName);
    return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL, no lock held; NDIS's completion of the open, also called by
// DispatchCreate. A failed open frees the pool and the record before the create completes.
VOID NTAPI OpenAdapterComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                               NDIS_STATUS OpenErrorStatus) {
    UNREFERENCED_PARAMETER(OpenErrorStatus);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    PIRP Irp = (PIRP)READ_SHARED_POINTER(Open->OpenCloseIrp);

    if (Status != NDIS_STATUS_SUCCESS) {
        NdisFreePacketPool(Open->PacketPool);
        ExFreePool(Open);
        // The record is gone, so the create must fail: a status of the success or informational
        // classes would give the caller a handle whose FsContext is already freed.
        if (NT_SUCCESS(Status)) {
            Status = NDIS_STATUS_FAILURE;
        }
    }
    // On success the handle exists from this completion on; the record is not touched again here.
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

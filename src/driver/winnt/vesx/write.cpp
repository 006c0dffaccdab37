// Frame transmission: the caller's write buffer goes out unchanged as one frame.
#include "vesx.h"

// PASSIVE_LEVEL, no lock held. Returns STATUS_PENDING for every write handed to NdisSend, which
// SendComplete completes, possibly before this routine returns.
NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext;

    // A zero-length write arrives without a buffer, and there is nothing to chain into a packet.
    if (READ_SHARED_BOOLEAN(Open->Closing) || Irp->MdlAddress == NULL) {
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }

    PendingEnter(Open);

    // One hold of PoolLock from allocation through chaining and counting.
    PNDIS_PACKET Packet;
    NDIS_STATUS Status;
    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    NdisAllocatePacket(&Status, &Packet, Open->PacketPool);
    if (Status != NDIS_STATUS_SUCCESS) {
        KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);
        PendingLeave(Open);
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_UNSUCCESSFUL;
    }
    RESERVED(Packet)->Irp = Irp;
    NdisChainBufferAtFront(Packet, Irp->MdlAddress);
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    UINT TotalLength = 0;
    NdisQueryPacket(Packet, NULL, NULL, NULL, &TotalLength);
    STATS_ADD(Open->Stats.BytesSent, TotalLength);
    STATS_ADD(Open->Stats.SendsIssued, 1);
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);

    NdisSend(&Status, READ_SHARED_POINTER(Open->BindingHandle), Packet);
    // Once pending, the packet and the write are SendComplete's.
    if (Status != NDIS_STATUS_PENDING) {
        SendComplete(Open, Packet, Status);
    }
    return STATUS_PENDING;
}

// IRQL <= DISPATCH_LEVEL, no lock held; NDIS's completion of a send, also called by DispatchWrite
// when NdisSend finishes at once. The caller's buffer stays chained: the I/O manager releases it.
VOID NTAPI SendComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;

    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    STATS_ADD(Open->Stats.SendsCompleted, 1);
    PIRP Irp = RESERVED(Packet)->Irp;
    NdisFreePacket(Packet);
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);

    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

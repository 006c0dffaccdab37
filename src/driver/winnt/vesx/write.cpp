// Frame transmission: the caller's write buffer goes out unchanged as one frame, if it holds at
// least a header and no more than the adapter's maximum total frame size, learnt at open.
#include "vesx.h"

// Completes a write refused before anything was taken. The gate is not entered.
static NTSTATUS RefuseWrite(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// PASSIVE_LEVEL, no lock held. Returns STATUS_PENDING for every write handed to NdisSend, which
// SendComplete completes, possibly before this routine returns.
NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    POPEN_CONTEXT Open = (POPEN_CONTEXT)IoGetCurrentIrpStackLocation(Irp)->FileObject->FsContext;

    if (READ_BINDING_STATE(Open) != BINDING_OPEN) {
        return RefuseWrite(Irp, UNBOUND_STATUS);
    }
    // A zero-length write arrives without a buffer, and there is nothing to chain into a packet.
    // Every frame carries the 14-byte header and fits what the adapter can send.
    if (READ_SHARED_BOOLEAN(Open->Closing) || Irp->MdlAddress == NULL) {
        return RefuseWrite(Irp, STATUS_UNSUCCESSFUL);
    }
    ULONG Length = MmGetMdlByteCount(Irp->MdlAddress);
    if (Length < ETHERNET_HEADER_SIZE || Length > Open->MaximumTotalSize) {
        return RefuseWrite(Irp, STATUS_UNSUCCESSFUL);
    }

    if (!PendingEnterIfBound(Open)) {
        return RefuseWrite(Irp, UNBOUND_STATUS);
    }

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
// when NdisSend finishes at once. The caller's buffer is only unchained: the I/O manager releases it.
VOID NTAPI SendComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;

    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    STATS_ADD(Open->Stats.SendsCompleted, 1);
    PIRP Irp = RESERVED(Packet)->Irp;
    PNDIS_BUFFER Buffer;
    NdisUnchainBufferAtFront(Packet, &Buffer);
    NdisFreePacket(Packet);
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);

    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

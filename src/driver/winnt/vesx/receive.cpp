// Frame reception: the size rules and the address filter of each indicated frame, and its delivery
// into the oldest parked read, copied from the lookahead or moved by the adapter.
#include "vesx.h"

// DISPATCH_LEVEL, no lock held. Whether the header's addresses pass the handle's filter; the header
// holds at least both addresses.
BOOLEAN AddressFilterAccepts(POPEN_CONTEXT Open, const UCHAR* Header) {
    // Copied under ReadLock, so the filter sees the old or the new address, never a mix.
    UCHAR StationAddress[ETHERNET_ADDRESS_SIZE];
    KeAcquireSpinLockAtDpcLevel(&Open->ReadLock);
    RtlCopyMemory(StationAddress, Open->StationAddress, ETHERNET_ADDRESS_SIZE);
    KeReleaseSpinLockFromDpcLevel(&Open->ReadLock);

    const UCHAR* Destination = Header;
    const UCHAR* Source = Header + ETHERNET_ADDRESS_SIZE;
    if (RtlEqualMemory(Destination, StationAddress, ETHERNET_ADDRESS_SIZE) ||
        RtlEqualMemory(Source, StationAddress, ETHERNET_ADDRESS_SIZE)) {
        return TRUE;
    }
    BOOLEAN Broadcast = TRUE;
    for (ULONG Index = 0; Index < ETHERNET_ADDRESS_SIZE; Index++) {
        if (Destination[Index] != 0xFF) {
            Broadcast = FALSE;
        }
    }
    if (Broadcast) {
        return TRUE;
    }
    return (BOOLEAN)(Destination[0] == GROUP_PREFIX_0 && Destination[1] == GROUP_PREFIX_1 &&
                     Destination[2] == GROUP_PREFIX_2);
}

// DISPATCH_LEVEL, no lock held; NDIS's receive handler. Holds no gate count: NdisCloseAdapter
// finishes only after every running handler of the binding has returned, so the record outlives
// this call.
NDIS_STATUS NTAPI ReceiveIndication(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext,
                                    PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookAheadBuffer,
                                    UINT LookaheadBufferSize, UINT PacketSize) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    STATS_INCREMENT(Open->Stats.FramesIndicated);

    if (HeaderBufferSize > ETHERNET_HEADER_SIZE) {
        return NDIS_STATUS_SUCCESS;
    }
    // Only an 802.3 header is delivered: the filter reads both addresses, and the data must land
    // at byte 14, where a transfer puts it and Information counts it from.
    if (HeaderBufferSize < ETHERNET_HEADER_SIZE) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if ((LONG)PacketSize <= 0 || (LONG)LookaheadBufferSize <= 0) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (!READ_SHARED_BOOLEAN(Open->AcceptAll) && !AddressFilterAccepts(Open, (const UCHAR*)HeaderBuffer)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }

    // The oldest read this path can take with its cancel routine; reads being cancelled are left
    // to their cancel routines.
    KeAcquireSpinLockAtDpcLevel(&Open->ReadLock);
    PNDIS_PACKET Packet = TakeParkedRead(Open);
    KeReleaseSpinLockFromDpcLevel(&Open->ReadLock);
    if (Packet == NULL) {
        STATS_INCREMENT(Open->Stats.FramesDropped);
        return NDIS_STATUS_SUCCESS;
    }
    // This path owns the read now.
    PIRP Irp = RESERVED(Packet)->Irp;

    // Every parked read is at least 14 bytes long.
    ULONG Room = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length - ETHERNET_HEADER_SIZE;
    UINT BytesToTransfer = PacketSize < Room ? PacketSize : Room;

    PUCHAR Buffer = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
    if (Buffer == NULL) {
        CompleteUnfilledRead(Open, Packet, STATUS_INSUFFICIENT_RESOURCES);
        return NDIS_STATUS_SUCCESS;
    }
    RtlCopyMemory(Buffer, HeaderBuffer, HeaderBufferSize);

    NDIS_STATUS Status;
    UINT BytesTransferred = 0;
    if (PacketSize == LookaheadBufferSize) {
        // The lookahead holds all of the data: copied straight behind the header.
        RtlCopyMemory(Buffer + HeaderBufferSize, LookAheadBuffer, BytesToTransfer);
        BytesTransferred = BytesToTransfer;
        Status = NDIS_STATUS_SUCCESS;
    } else {
        // The adapter moves the data through the partial MDL, from byte 14 of the buffer.
        NdisTransferData(&Status, READ_SHARED_POINTER(Open->BindingHandle), MacReceiveContext, 0,
                         BytesToTransfer, Packet, &BytesTransferred);
    }
    // Once pending, the packet and the read are TransferDataComplete's.
    if (Status != NDIS_STATUS_PENDING) {
        TransferDataComplete(Open, Packet, Status, BytesTransferred);
    }
    return NDIS_STATUS_SUCCESS;
}

// DISPATCH_LEVEL, no lock held; NDIS's completion of a transfer, also called by ReceiveIndication
// when the delivery ended at once. Packet is a read packet its caller took off ReadQueue with its
// cancel routine. The status is not examined: a failed transfer is counted and reported like a
// successful one.
VOID NTAPI TransferDataComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status,
                                UINT BytesTransferred) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;

    KeAcquireSpinLock(&Open->PoolLock, &Open->PoolLockIrql);
    STATS_ADD(Open->Stats.ReadsCompleted, 1);
    STATS_ADD(Open->Stats.BytesReceived, BytesTransferred + ETHERNET_HEADER_SIZE);
    PIRP Irp = RESERVED(Packet)->Irp;
    UnchainAndFreeReadPacket(Packet);
    KeReleaseSpinLock(&Open->PoolLock, Open->PoolLockIrql);

    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = BytesTransferred + ETHERNET_HEADER_SIZE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    PendingLeave(Open);
}

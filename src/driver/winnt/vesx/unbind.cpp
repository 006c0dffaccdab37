// The end of a binding that NDIS asks for (an adapter disabled or removed; 5.1 and later): the
// handle stays open, but unbound. Its parked reads complete with UNBOUND_STATUS, the requests in
// flight finish at the adapter, the packet filter goes to 0 and the binding is closed; from then
// on every read, write and control request of the handle fails at once with UNBOUND_STATUS, and
// its cleanup and close only free.
#include "vesx.h"

// PASSIVE_LEVEL, in the thread NDIS unbinds in; no lock held. Holds the gate from the start to the
// end of the unbind, so neither cleanup nor close gets past the gate meanwhile. Stores
// NDIS_STATUS_PENDING when the close pends: CloseAdapterComplete then ends the unbind.
VOID NTAPI UnbindAdapter(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE UnbindContext) {
    POPEN_CONTEXT Open = (POPEN_CONTEXT)ProtocolBindingContext;
    if (!PendingBeginUnbind(Open)) {
        // The close of the handle has taken the binding and closes it: nothing is left to end.
        *Status = NDIS_STATUS_SUCCESS;
        return;
    }

    FlushParkedReads(Open, UNBOUND_STATUS);
    // Writes, transfers, control requests and resets already at the adapter finish there.
    NDIS_EVENT Event;
    NdisInitializeEvent(&Event);
    PendingWaitForOthers(Open, &Event);

    // Nothing else is in flight, so all four blocks are free. The request's block has no IRP:
    // RequestComplete only gives the block back and sets the event.
    NDIS_HANDLE BindingHandle = READ_SHARED_POINTER(Open->BindingHandle);
    PLIST_ENTRY Link = ExInterlockedRemoveHeadList(&Open->RequestFreeList, &Open->RequestLock);
    if (Link != NULL) {
        PREQUEST_BLOCK Block = CONTAINING_RECORD(Link, REQUEST_BLOCK, Link);
        Block->Irp = NULL;
        PNDIS_REQUEST Request = &Block->Request;
        PrepareZeroFilterRequest(Request);
        NdisResetEvent(&Event);
        WRITE_SHARED_POINTER(Open->UnbindEvent, &Event);
        NDIS_STATUS RequestStatus;
        NdisRequest(&RequestStatus, BindingHandle, Request);
        if (RequestStatus == NDIS_STATUS_PENDING) {
            NdisWaitEvent(&Event, 0);
        } else {
            ExInterlockedInsertTailList(&Open->RequestFreeList, &Block->Link, &Open->RequestLock);
        }
        // A failed filter request changes nothing: the binding is closed all the same.
    }

    // Cleared before the call: NDIS stops its indications at the close, and a receive running
    // until then has no parked read left to transfer into.
    WRITE_SHARED_POINTER(Open->BindingHandle, NO_BINDING);
    WRITE_SHARED_POINTER(Open->UnbindContext, UnbindContext);
    NDIS_STATUS CloseStatus;
    NdisCloseAdapter(&CloseStatus, BindingHandle);
    if (CloseStatus == NDIS_STATUS_PENDING) {
        // From here CloseAdapterComplete may already have ended the unbind.
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    *Status = NDIS_STATUS_SUCCESS;
    FinishUnbind(Open, FALSE);
}

// IRQL <= DISPATCH_LEVEL, no lock held; the binding is closed, whatever NDIS reported. Pended:
// the unbind handler returned NDIS_STATUS_PENDING, and NDIS learns the end of the unbind here. The
// record is not touched once the unbind's hold is given back.
VOID FinishUnbind(POPEN_CONTEXT Open, BOOLEAN Pended) {
    NDIS_HANDLE UnbindContext = READ_SHARED_POINTER(Open->UnbindContext);
    WRITE_SHARED_POINTER(Open->UnbindContext, NULL);
    if (Pended) {
        NdisCompleteUnbindAdapter(UnbindContext, NDIS_STATUS_SUCCESS);
    }
    PendingEndUnbind(Open);
}

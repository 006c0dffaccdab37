// The driver's records, constants and routines.
#ifndef VESX_VESX_H
#define VESX_VESX_H

#include <ndis.h>
#include <ntddk.h>

#include "vesxuser.h"

#define VESX_POOL_TAG ((ULONG)0x206B6444)  // "Ddk " in memory order
#define ETHERNET_HEADER_SIZE 14
#define ETHERNET_ADDRESS_SIZE 6
#define PACKET_POOL_SIZE 256
#define REQUEST_BLOCK_COUNT 4
#define NO_BINDING ((NDIS_HANDLE)(ULONG_PTR)-1)  // BindingHandle when the handle is not bound

// The frame size a write may not exceed when the adapter does not tell its own: an 802.3 frame,
// 1500 data bytes behind the 14-byte header.
#define DEFAULT_MAXIMUM_TOTAL_SIZE 1514
// What every read, write and control request of a handle whose adapter went away completes with,
// parked reads included.
#define UNBOUND_STATUS NDIS_STATUS_ADAPTER_REMOVED
// What a create completes with when NDIS bound it to an adapter whose medium is not 802.3.
#define MEDIUM_REFUSED_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA

// BindingState: where the handle's binding is in its life. Changed only under the gate's lock.
#define BINDING_OPEN 0         // requests are admitted
#define BINDING_UNBIND_WAIT 1  // being unbound; the unbind waits for the requests in flight
#define BINDING_UNBINDING 2    // being unbound; nothing but the unbind is in flight
#define BINDING_UNBOUND 3      // the unbind has closed the binding
#define BINDING_CLOSING 4      // the close of the handle closes the binding

// The first three destination bytes of the group the receive filter admits.
#define GROUP_PREFIX_0 0x01
#define GROUP_PREFIX_1 0x00
#define GROUP_PREFIX_2 0x0E

typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT DeviceObject;  // set once by DriverEntry
    NDIS_HANDLE ProtocolHandle;   // set once by DriverEntry; read by open and unload
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// One slot for a control request in flight. Either on RequestFreeList or owned by exactly one
// request; RequestComplete finds the block from the address of Request.
typedef struct _REQUEST_BLOCK {
    LIST_ENTRY Link;       // on RequestFreeList while free; guarded by RequestLock
    PIRP Irp;              // the request this block serves, while held
    NDIS_REQUEST Request;  // owned by NDIS from NdisRequest until RequestComplete
} REQUEST_BLOCK, *PREQUEST_BLOCK;

// The protocol-reserved area of every packet of a handle's pool.
typedef struct _PACKET_RESERVED {
    LIST_ENTRY Link;  // on ReadQueue while the read is parked; guarded by ReadLock
    PIRP Irp;         // the read or write the packet serves
    PMDL Mdl;         // reads only: the partial MDL over the buffer from byte 14
} PACKET_RESERVED, *PPACKET_RESERVED;

#define RESERVED(Packet) ((PPACKET_RESERVED)((Packet)->ProtocolReserved))

// The per-handle record: FsContext of the handle's file object and the binding context NDIS
// hands to every protocol handler of the handle's binding.
typedef struct _OPEN_CONTEXT {
    PDEVICE_EXTENSION DeviceExtension;  // set once at create
    LONG PendingCount;                  // holds on the gate; PendingEnter and PendingLeave only
    NDIS_HANDLE BindingHandle;          // written by NdisOpenAdapter and close; no lock (shared-field macros)
    NDIS_HANDLE PacketPool;             // set at create; allocation under PoolLock
    NDIS_EVENT IdleEvent;               // signalled while the gate is idle; changed by the gate only
    KSPIN_LOCK PoolLock;                // packets of PacketPool, PACKET_RESERVED of new packets, five counters
    KIRQL PoolLockIrql;                 // written and read only by PoolLock's holder
    UCHAR BindingState;                 // BINDING_*; written under the gate's lock, read with and without it
    USHORT MaximumTotalSize;            // the longest frame a write may send; set before the create completes
    KSPIN_LOCK ReadLock;                // guards ReadQueue and StationAddress; never an ExInterlocked lock
    LIST_ENTRY ReadQueue;               // parked reads (packets), oldest first
    // One slot, for what the open, the close or an unbind of the binding has to finish; their
    // times never meet. No lock.
    union {
        PIRP OpenCloseIrp;         // create IRP while NdisOpenAdapter runs, close IRP during the close
        PNDIS_EVENT UnbindEvent;   // the event the unbind handler waits on while it waits
        NDIS_HANDLE UnbindContext; // NDIS's unbind context while the unbind's close pends
    };
    KSPIN_LOCK RequestLock;             // guards RequestFreeList and ResetQueue
    LIST_ENTRY RequestFreeList;         // free request blocks; taken at the head, returned at the tail
    LIST_ENTRY ResetQueue;              // reset IRPs through Tail.Overlay.ListEntry, oldest first
    REQUEST_BLOCK RequestBlocks[REQUEST_BLOCK_COUNT];
    BOOLEAN Closing;     // set once by cleanup; no lock (shared-field macros)
    BOOLEAN AcceptAll;   // written by device control, read by the receive filter; no lock
    UCHAR StationAddress[ETHERNET_ADDRESS_SIZE];  // written and read under ReadLock, so never torn
    OPEN_STATISTICS Stats;  // five under PoolLock (STATS_ADD), two interlocked; copied out without a lock
} OPEN_CONTEXT, *POPEN_CONTEXT;

// The records have the target's sizes wherever pointers have four bytes, as on the target.
#define TARGET_SIZE(Record, Size) C_ASSERT(sizeof(PVOID) != 4 || sizeof(Record) == (Size))
TARGET_SIZE(OPEN_CONTEXT, 528);
TARGET_SIZE(NDIS_PROTOCOL_CHARACTERISTICS, 108);  // the 5.0 size
TARGET_SIZE(PACKET_RESERVED, 16);
TARGET_SIZE(REQUEST_BLOCK, 104);
C_ASSERT(sizeof(OPEN_STATISTICS) == OPEN_STATISTICS_SIZE);  // seven ULONGs

// The information buffer of every cleanup's packet-filter request; always 0.
extern ULONG ZeroPacketFilter;

// Fields shared without a lock are read and written only through these. Pointers (BindingHandle,
// OpenCloseIrp) go through interlocked operations, so that every access is untorn and ordered;
// flags (Closing, AcceptAll, an IRP's Cancel) and counters are read, and flags written, through
// volatile accesses, which the processor does whole for an aligned byte or ULONG.
#define READ_SHARED_POINTER(Field) InterlockedCompareExchangePointer((PVOID volatile*)&(Field), NULL, NULL)
#define WRITE_SHARED_POINTER(Field, Value) InterlockedExchangePointer((PVOID volatile*)&(Field), (PVOID)(Value))
#define READ_SHARED_BOOLEAN(Field) (*(BOOLEAN const volatile*)&(Field))
#define WRITE_SHARED_BOOLEAN(Field, Value) (*(BOOLEAN volatile*)&(Field) = (BOOLEAN)(Value))
#define READ_SHARED_ULONG(Field) (*(ULONG const volatile*)&(Field))

// BindingState is a byte written under the gate's lock and read without it by the read path and
// the completions; both go through the byte-wide helpers.
#define READ_BINDING_STATE(Open) ((UCHAR)READ_SHARED_BOOLEAN((Open)->BindingState))
#define WRITE_BINDING_STATE(Open, State) WRITE_SHARED_BOOLEAN((Open)->BindingState, (State))

// The counters are copied out by IOCTL_GET_STATISTICS without a lock, so every change is one
// untorn store. STATS_ADD is for the counters guarded by PoolLock, whose holder alone writes them:
// a read and a store, each one interlocked step, made one update by the lock and not by the
// processor. FramesIndicated and FramesDropped change by interlocked increments instead.
#define STATS_READ(Counter) READ_SHARED_ULONG(Counter)
#define STATS_ADD(Counter, Amount)                                                                   \
    InterlockedExchange((LONG volatile*)&(Counter),                                                  \
                        (LONG)((ULONG)InterlockedCompareExchange((LONG volatile*)&(Counter), 0, 0) + \
                               (ULONG)(Amount)))
#define STATS_INCREMENT(Counter) InterlockedIncrement((LONG volatile*)&(Counter))

// The routines have C linkage, as the platform's callbacks do.
extern "C" {

// entry.cpp
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID NTAPI UnloadDriver(PDRIVER_OBJECT DriverObject);
VOID NTAPI StatusStub(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                      UINT StatusBufferSize);
VOID NTAPI ReceiveCompleteStub(NDIS_HANDLE ProtocolBindingContext);
#define StatusCompleteStub ReceiveCompleteStub
VOID NTAPI BindAdapterStub(PNDIS_STATUS Status, NDIS_HANDLE BindContext, PNDIS_STRING DeviceName,
                           PVOID SystemSpecific1, PVOID SystemSpecific2);

// access.cpp
NTSTATUS RestrictDeviceAccess(PDEVICE_OBJECT DeviceObject);

// gate.cpp
VOID PendingEnter(POPEN_CONTEXT Open);
BOOLEAN PendingEnterIfBound(POPEN_CONTEXT Open);
VOID PendingLeave(POPEN_CONTEXT Open);
VOID PendingGateInitialize(VOID);
BOOLEAN PendingBeginUnbind(POPEN_CONTEXT Open);
VOID PendingWaitForOthers(POPEN_CONTEXT Open, PNDIS_EVENT Event);
VOID PendingEndUnbind(POPEN_CONTEXT Open);
#define CLOSE_WAIT_AGAIN 0     // a hold came in after the wait: wait for the gate once more
#define CLOSE_THE_BINDING 1    // the close owns the binding and closes it
#define CLOSE_ONLY_FREE 2      // there is no binding left to close
ULONG PendingClaimForClose(POPEN_CONTEXT Open);

// unbind.cpp
VOID NTAPI UnbindAdapter(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE UnbindContext);
VOID FlushParkedReads(POPEN_CONTEXT Open, NTSTATUS Status);
VOID FinishUnbind(POPEN_CONTEXT Open, BOOLEAN Pended);

// adapter.cpp
NTSTATUS QueryAdapterName(PWSTR* AdapterName);
NTSTATUS NTAPI AdapterNameQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                       PVOID Context, PVOID EntryContext);

// open.cpp
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI OpenAdapterComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                               NDIS_STATUS OpenErrorStatus);
VOID FinishOpen(POPEN_CONTEXT Open, PIRP Irp, NDIS_STATUS QueryStatus, UINT BytesWritten);

// close.cpp
NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
BOOLEAN ClaimBindingForClose(POPEN_CONTEXT Open, PIRP Irp);
VOID CloseClaimedBinding(POPEN_CONTEXT Open);
VOID NTAPI CloseAdapterComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
VOID PrepareZeroFilterRequest(PNDIS_REQUEST Request);

// control.cpp
NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI RequestComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST NdisRequest, NDIS_STATUS Status);
VOID NTAPI ResetComplete(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
NTSTATUS ReservedControlHook(POPEN_CONTEXT Open, PVOID Buffer, ULONG Length);

// read.cpp
NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI CancelQueuedRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
PNDIS_PACKET TakeParkedRead(POPEN_CONTEXT Open);
VOID CompleteUnfilledRead(POPEN_CONTEXT Open, PNDIS_PACKET Packet, NTSTATUS Status);
VOID UnchainAndFreeReadPacket(PNDIS_PACKET Packet);

// receive.cpp
BOOLEAN AddressFilterAccepts(POPEN_CONTEXT Open, const UCHAR* Header);
NDIS_STATUS NTAPI ReceiveIndication(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext,
                                    PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookAheadBuffer,
                                    UINT LookaheadBufferSize, UINT PacketSize);
VOID NTAPI TransferDataComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status,
                                UINT BytesTransferred);

// write.cpp
NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID NTAPI SendComplete(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status);

}  // extern "C"

#endif  // VESX_VESX_H

// The driver's view of the NDIS library, protocol side, as NDIS.SYS exports it: the 5.x records
// and the buffer and packet macros, in every build. The stand-in's NDIS checks what the macros
// leave in a packet (its buffer chain) when the packet comes back to it.
#ifndef VESK_NDIS_H
#define VESK_NDIS_H

#include <ntddk.h>

// Gives a protocol driver the types, codes, handler signatures and calls it needs to work with
// NDIS, and the library behind the calls the same layouts. A driver fills in the characteristics
// record, registers it, opens an adapter with the protocol handle it gets, then sends packets and
// requests on the binding handle. Those calls return nothing and store an NDIS_STATUS through
// their first argument; an operation left pending ends later in the matching handler of the
// record. Packets carry their data as a chain of MDLs. VESK_TARGET adds packet fields and turns
// two calls into macros.
typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
// Signed, so the 0xC... codes below are negative, while success, pending and the 0x0001... codes
// are not. A test for a negative value therefore finds errors but takes a pending operation for a
// finished one.
typedef int NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef ULONG NDIS_OID;
typedef NDIS_OID* PNDIS_OID;
// A counted string: its lengths are in bytes, not characters, and the text need not end in a zero.
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;
// A buffer is the MDL itself, with no descriptor around it, so a chain of buffers is simply MDLs
// linked through Next.
typedef MDL NDIS_BUFFER;
typedef NDIS_BUFFER* PNDIS_BUFFER;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
// Not a result but a promise of one: the caller must leave the packet or request alone until its
// completion handler brings the final status.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)STATUS_PENDING)
#define NDIS_STATUS_NOT_RECOGNIZED ((NDIS_STATUS)0x00010001L)
#define NDIS_STATUS_NOT_COPIED ((NDIS_STATUS)0x00010002L)
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0x00010003L)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)STATUS_UNSUCCESSFUL)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005L)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006L)
#define NDIS_STATUS_OPEN_FAILED ((NDIS_STATUS)0xC0010007L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_INVALID_PACKET ((NDIS_STATUS)0xC001000FL)
#define NDIS_STATUS_ADAPTER_NOT_READY ((NDIS_STATUS)0xC0010011L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
// Carries the value of the kernel's own STATUS_NOT_SUPPORTED, unlike its neighbours, whose codes
// start with 0xC001.
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC001001EL)

// ---------------------------------------------------------------------------------------------
// Media and OIDs

typedef enum _NDIS_MEDIUM {
    // The values are fixed by the interface. NdisOpenAdapter takes an array of them and answers
    // with an index into that array: for { NdisMediumFddi, NdisMedium802_3 } an Ethernet adapter
    // gives index 1, not the value 0.
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
} NDIS_MEDIUM, *PNDIS_MEDIUM;

#define OID_GEN_SUPPORTED_LIST 0x00010101
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
// The speed is counted in units of 100 bits per second, so 100000 stands for 10 Mbit/s.
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105
#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102
#define OID_802_3_MULTICAST_LIST 0x01010103
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104

// Single bits, joined with OR into the value set through OID_GEN_CURRENT_PACKET_FILTER: directed
// and broadcast together are 0x00000009. A filter of 0 lets no packet through.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020

// Connected is 0, so a result buffer that was cleared and never filled in reads as connected;
// check the request's status before the value.
typedef enum _NDIS_MEDIA_STATE { NdisMediaStateConnected = 0, NdisMediaStateDisconnected = 1 } NDIS_MEDIA_STATE;

// ---------------------------------------------------------------------------------------------
// Requests

typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
} NDIS_REQUEST_TYPE;

// The areas around the request's own fields belong to others while it is outstanding: MacReserved
// and MiniportReserved to the adapter, NdisReserved to the library, ProtocolReserved to the
// protocol that issued it (this driver leaves it unused).
typedef struct _NDIS_REQUEST {
    UCHAR MacReserved[4 * sizeof(PVOID)];
    NDIS_REQUEST_TYPE RequestType;
    union _DATA {
        struct _QUERY_INFORMATION {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct _SET_INFORMATION {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
    } DATA;
    UCHAR NdisReserved[9 * sizeof(PVOID)];
    UCHAR ProtocolReserved[2 * sizeof(PVOID)];
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
} NDIS_REQUEST, *PNDIS_REQUEST;

// ---------------------------------------------------------------------------------------------
// Packets

typedef struct _NDIS_PACKET_PRIVATE {
    UINT PhysicalCount;
    UINT TotalLength;
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    NDIS_HANDLE Pool;
    UINT Count;
    ULONG Flags;
    BOOLEAN ValidCounts;
    UCHAR NdisPacketFlags;
    USHORT NdisPacketOobOffset;
} NDIS_PACKET_PRIVATE;

typedef struct _NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    // The miniport's and the library's.
    union {
        struct {
            UCHAR MiniportReserved[2 * sizeof(PVOID)];
            UCHAR WrapperReserved[2 * sizeof(PVOID)];
        };
        struct {
            UCHAR MiniportReservedEx[3 * sizeof(PVOID)];
            UCHAR WrapperReservedEx[sizeof(PVOID)];
        };
        struct {
            UCHAR MacReserved[4 * sizeof(PVOID)];
        };
    };
    ULONG_PTR Reserved[2];
    // The protocol's area: as long as the pool's ProtocolReservedLength, pointer-aligned.
    __attribute__((aligned(sizeof(PVOID)))) UCHAR ProtocolReserved[1];
} NDIS_PACKET, *PNDIS_PACKET;

// ---------------------------------------------------------------------------------------------
// Events

typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;

// ---------------------------------------------------------------------------------------------
// Protocol handlers and the characteristics record

typedef VOID(NTAPI* OPEN_ADAPTER_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                                                   NDIS_STATUS OpenErrorStatus);
// As with the other completion handlers, it runs for a close that returned NDIS_STATUS_PENDING; a
// close that ended at once has given its result through Status already.
typedef VOID(NTAPI* CLOSE_ADAPTER_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
// Gives the packet back to the protocol, which may reuse or free it from here on, whatever the
// status says.
typedef VOID(NTAPI* SEND_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                           NDIS_STATUS Status);
typedef VOID(NTAPI* TRANSFER_DATA_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                                    NDIS_STATUS Status, UINT BytesTransferred);
typedef VOID(NTAPI* RESET_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
// Receives the same pointer that was passed to NdisRequest, so a driver can keep the record inside
// a larger structure of its own and find its context from it.
typedef VOID(NTAPI* REQUEST_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST NdisRequest,
                                              NDIS_STATUS Status);
// The look-ahead may be only the start of the data: when PacketSize is larger than
// LookaheadBufferSize, the rest is fetched with NdisTransferData and MacReceiveContext. PacketSize
// leaves out the header, so an Ethernet frame of 1514 bytes with a 14-byte header gives 1500.
typedef NDIS_STATUS(NTAPI* RECEIVE_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext,
                                            PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookAheadBuffer,
                                            UINT LookaheadBufferSize, UINT PacketSize);
typedef VOID(NTAPI* RECEIVE_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext);
typedef VOID(NTAPI* STATUS_HANDLER)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS GeneralStatus,
                                    PVOID StatusBuffer, UINT StatusBufferSize);
typedef VOID(NTAPI* STATUS_COMPLETE_HANDLER)(NDIS_HANDLE ProtocolBindingContext);
// The result counts the references the protocol keeps on the packet; 0 means it is done with the
// packet when the handler returns.
typedef INT(NTAPI* RECEIVE_PACKET_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet);
// Returns nothing, so the outcome must be stored through Status before the handler returns,
// pending included.
typedef VOID(NTAPI* BIND_HANDLER)(PNDIS_STATUS Status, NDIS_HANDLE BindContext, PNDIS_STRING DeviceName,
                                  PVOID SystemSpecific1, PVOID SystemSpecific2);
typedef VOID(NTAPI* UNBIND_HANDLER)(PNDIS_STATUS Status, NDIS_HANDLE ProtocolBindingContext,
                                    NDIS_HANDLE UnbindContext);
typedef NDIS_STATUS(NTAPI* PNP_EVENT_HANDLER)(NDIS_HANDLE ProtocolBindingContext, PVOID NetPnPEvent);
typedef VOID(NTAPI* UNLOAD_PROTOCOL_HANDLER)(VOID);

typedef struct _NDIS_PROTOCOL_CHARACTERISTICS {
    // NDIS 3.0 fields
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    USHORT Filler;
    UINT Reserved;
    OPEN_ADAPTER_COMPLETE_HANDLER OpenAdapterCompleteHandler;
    CLOSE_ADAPTER_COMPLETE_HANDLER CloseAdapterCompleteHandler;
    SEND_COMPLETE_HANDLER SendCompleteHandler;
    TRANSFER_DATA_COMPLETE_HANDLER TransferDataCompleteHandler;
    RESET_COMPLETE_HANDLER ResetCompleteHandler;
    REQUEST_COMPLETE_HANDLER RequestCompleteHandler;
    RECEIVE_HANDLER ReceiveHandler;
    RECEIVE_COMPLETE_HANDLER ReceiveCompleteHandler;
    STATUS_HANDLER StatusHandler;
    STATUS_COMPLETE_HANDLER StatusCompleteHandler;
    NDIS_STRING Name;
    // NDIS 4.0 fields
    RECEIVE_PACKET_HANDLER ReceivePacketHandler;
    BIND_HANDLER BindAdapterHandler;
    UNBIND_HANDLER UnbindAdapterHandler;
    PNP_EVENT_HANDLER PnPEventHandler;
    UNLOAD_PROTOCOL_HANDLER UnloadHandler;
    // NDIS 5.0 fields
    PVOID ReservedHandlers[4];
    PVOID CoSendCompleteHandler;
    PVOID CoStatusHandler;
    PVOID CoReceivePacketHandler;
    PVOID CoAfRegisterNotifyHandler;
} NDIS_PROTOCOL_CHARACTERISTICS, *PNDIS_PROTOCOL_CHARACTERISTICS;

// Length of the record of each version: up to Name (3.0), UnloadHandler (4.0), the whole (5.0).
#define NDIS30_PROTOCOL_CHARACTERISTICS_LENGTH \
    (FIELD_OFFSET(NDIS_PROTOCOL_CHARACTERISTICS, Name) + sizeof(NDIS_STRING))
// With 4-byte pointers the version fields take 8 bytes and the ten handlers 40, so Name starts at
// 48 and the 3.0 record is 56 bytes long. Five more pointers make 76 for 4.0, and eight more make
// 108 for 5.0.
#define NDIS40_PROTOCOL_CHARACTERISTICS_LENGTH \
    (FIELD_OFFSET(NDIS_PROTOCOL_CHARACTERISTICS, UnloadHandler) + sizeof(PVOID))
#define NDIS50_PROTOCOL_CHARACTERISTICS_LENGTH (sizeof(NDIS_PROTOCOL_CHARACTERISTICS))

// ---------------------------------------------------------------------------------------------
// Calls

extern "C" {
// CharacteristicsLength must fit the version written in the record, since it tells how many of the
// fields are there to be read.
VOID NTAPI NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                                PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics,
                                UINT CharacteristicsLength);
VOID NTAPI NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle);

// SelectedMediumIndex and NdisBindingHandle count only once the open has succeeded.
// ProtocolBindingContext is handed back as the first argument of the binding's handlers.
VOID NTAPI NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus, PNDIS_HANDLE NdisBindingHandle,
                           PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                           NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext,
                           PNDIS_STRING AdapterName, UINT OpenOptions, PSTRING AddressingInformation);
VOID NTAPI NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);

VOID NTAPI NdisAllocatePacketPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                                  UINT ProtocolReservedLength);
VOID NTAPI NdisFreePacketPool(NDIS_HANDLE PoolHandle);
VOID NTAPI NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle);
VOID NTAPI NdisFreePacket(PNDIS_PACKET Packet);
// Takes the first buffer off the packet's chain into *Buffer (NULL when the chain is empty).
VOID NTAPI NdisUnchainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer);

VOID NTAPI NdisSend(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_PACKET Packet);
// ByteOffset counts from the first byte after the header, as PacketSize does. The packet's own
// buffers receive the data and bound how much fits.
VOID NTAPI NdisTransferData(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE MacReceiveContext,
                            UINT ByteOffset, UINT BytesToTransfer, PNDIS_PACKET Packet, PUINT BytesTransferred);
VOID NTAPI NdisRequest(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_REQUEST NdisRequest);
VOID NTAPI NdisReset(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);
// Ends an unbind whose handler stored NDIS_STATUS_PENDING. IRQL <= DISPATCH_LEVEL.
VOID NTAPI NdisCompleteUnbindAdapter(NDIS_HANDLE UnbindContext, NDIS_STATUS Status);

VOID NTAPI NdisInitializeEvent(PNDIS_EVENT Event);
VOID NTAPI NdisSetEvent(PNDIS_EVENT Event);
VOID NTAPI NdisResetEvent(PNDIS_EVENT Event);
BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);
}

// What the library does in macros: buffers are MDLs chained through Next; the packet caches its
// counts and length until its chain changes.
#define NDIS_PAGE_SIZE 4096
#define NdisChainBufferAtFront(Packet, Buffer)                         \
    do {                                                               \
        PNDIS_BUFFER NdisLastBuffer_ = (Buffer);                       \
        while (NdisLastBuffer_->Next != NULL) {                        \
            NdisLastBuffer_ = NdisLastBuffer_->Next;                   \
        }                                                              \
        if ((Packet)->Private.Head == NULL) {                          \
            (Packet)->Private.Tail = NdisLastBuffer_;                  \
        }                                                              \
        NdisLastBuffer_->Next = (Packet)->Private.Head;                \
        (Packet)->Private.Head = (Buffer);                             \
        (Packet)->Private.ValidCounts = FALSE;                         \
    } while (0)

inline VOID NdisQueryPacketCounts(PNDIS_PACKET Packet) {
    UINT PhysicalCount = 0;
    UINT Count = 0;
    UINT TotalLength = 0;
    for (PNDIS_BUFFER Buffer = Packet->Private.Head; Buffer != NULL; Buffer = Buffer->Next) {
        ULONG_PTR Start = (ULONG_PTR)MmGetMdlVirtualAddress(Buffer);
        ULONG Length = MmGetMdlByteCount(Buffer);
        PhysicalCount += (UINT)(((Start & (NDIS_PAGE_SIZE - 1)) + Length + NDIS_PAGE_SIZE - 1) / NDIS_PAGE_SIZE);
        Count++;
        TotalLength += Length;
    }
    Packet->Private.PhysicalCount = PhysicalCount;
    Packet->Private.Count = Count;
    Packet->Private.TotalLength = TotalLength;
    Packet->Private.ValidCounts = TRUE;
}

#define NdisQueryPacket(Packet, PhysicalBufferCount, BufferCount, FirstBuffer, TotalPacketLength) \
    do {                                                                                           \
        if (!(Packet)->Private.ValidCounts) {                                                      \
            NdisQueryPacketCounts(Packet);                                                         \
        }                                                                                          \
        if ((PUINT)(PhysicalBufferCount) != NULL) {                                                \
            *(PUINT)(PhysicalBufferCount) = (Packet)->Private.PhysicalCount;                       \
        }                                                                                          \
        if ((PUINT)(BufferCount) != NULL) {                                                        \
            *(PUINT)(BufferCount) = (Packet)->Private.Count;                                       \
        }                                                                                          \
        if ((PNDIS_BUFFER*)(FirstBuffer) != NULL) {                                                \
            *(PNDIS_BUFFER*)(FirstBuffer) = (Packet)->Private.Head;                                \
        }                                                                                          \
        if ((PUINT)(TotalPacketLength) != NULL) {                                                  \
            *(PUINT)(TotalPacketLength) = (Packet)->Private.TotalLength;                           \
        }                                                                                          \
    } while (0)

#endif  // VESK_NDIS_H

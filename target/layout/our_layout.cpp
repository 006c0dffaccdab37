// Our headers in target mode, for comparison with the platform's (platform_layout.c).
#include <ntddk.h>
#include <ndis.h>

#define SIZE(Type) sizeof(Type),
#define FIELD(Type, Field) (unsigned long)__builtin_offsetof(Type, Field),
extern "C" const unsigned long vesk_layout[] = {
#include "fields.h"
};

// Records the cross compiler's DDK headers do not declare or cannot compile (its ndis.h does not
// build as shipped): the offsets come from the platform's documented 32-bit layouts.
static_assert(sizeof(SECURITY_DESCRIPTOR) == 20 && __builtin_offsetof(SECURITY_DESCRIPTOR, Control) == 2 &&
              __builtin_offsetof(SECURITY_DESCRIPTOR, Dacl) == 16, "absolute security descriptor");
static_assert(sizeof(ACL) == 8 && sizeof(ACE_HEADER) == 4, "ACL and ACE headers");
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12 && __builtin_offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8,
              "allowed ACE: header, mask, then the SID");
static_assert(sizeof(SID) == 12 && __builtin_offsetof(SID, SubAuthority) == 8, "SID with one subauthority");
// NDIS 5.x: the private part (32 bytes), the miniport's and wrapper's 16, two reserved pointers,
// then the protocol's area at 0x38.
static_assert(sizeof(NDIS_PACKET_PRIVATE) == 0x20 && __builtin_offsetof(NDIS_PACKET, ProtocolReserved) == 0x38,
              "NDIS 5.x packet");
static_assert(__builtin_offsetof(NDIS_PACKET, Private.Head) == 8 && __builtin_offsetof(NDIS_PACKET, Private.Tail) == 12 &&
              __builtin_offsetof(NDIS_PACKET, Private.ValidCounts) == 0x1C, "packet's buffer chain and counts");
// NDIS 5.x request: type, 16 reserved bytes, the query/set union at 0x14, 52 bytes of the
// library's and the miniport's: 92 bytes.
static_assert(sizeof(NDIS_REQUEST) == 92 && __builtin_offsetof(NDIS_REQUEST, DATA) == 0x14 &&
              __builtin_offsetof(NDIS_REQUEST, DATA.QUERY_INFORMATION.BytesWritten) == 0x20 &&
              __builtin_offsetof(NDIS_REQUEST, DATA.SET_INFORMATION.BytesRead) == 0x20, "NDIS 5.x request");
// The 5.0 protocol characteristics: 3.0 part up to Name (0x30), 4.0 handlers, 5.0 handlers: 108.
static_assert(sizeof(NDIS_PROTOCOL_CHARACTERISTICS) == 108 &&
              __builtin_offsetof(NDIS_PROTOCOL_CHARACTERISTICS, Name) == 0x30 &&
              __builtin_offsetof(NDIS_PROTOCOL_CHARACTERISTICS, BindAdapterHandler) == 0x3C,
              "NDIS 5.0 protocol characteristics");
static_assert(sizeof(NDIS_EVENT) == 16, "an NDIS event is a KEVENT");

// What a test may know of the driver without its private header (vesx.h): the pool tag of its
// memory, its per-handle sizes and limits, and how much of its pool is in use. The client-visible
// part (control codes, OID_BUFFER, the statistics layout) is vesxuser.h. driver_facts.cpp checks
// every value here against vesx.h, so a change in the driver cannot leave them stale; the protocol
// name is checked where the bench looks the protocol up (Bench::EditProtocolHandlers throws).
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <string_view>

namespace vesk::testbench::driver {

inline constexpr std::u16string_view kProtocolName = u"VesDrv";  // what it registers with NDIS
inline constexpr ULONG kPoolTag = 0x206B6444;  // "Ddk " in memory order
inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kPacketPoolSize = 256;   // packets of each handle's pool
inline constexpr std::size_t kRequestBlockCount = 4;  // control requests a handle serves at once
// Sizes of the driver's records in this build (on the x86 target: 528 and 16).
extern const std::size_t kOpenContextSize;
extern const std::size_t kPacketReservedSize;

// Blocks of the driver's pool tag now allocated.
std::size_t PoolBlocksInUse();

}  // namespace vesk::testbench::driver

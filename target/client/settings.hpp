// The control requests of a handle: the OID pass-through and the receive settings.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands.hpp"
#include "device.hpp"

namespace vesk::cli {

inline constexpr std::uint32_t kOidCurrentPacketFilter = 0x0001010E;
inline constexpr std::uint32_t kOid8023CurrentAddress = 0x01010102;

// An OID request through IOCTL_SET_OID or IOCTL_QUERY_OID: DATA goes in (its size is the
// request's length) and holds what NDIS wrote or read on return, cut to the count it gave.
IoResult OidRequest(HANDLE device, ULONG code, std::uint32_t oid, std::vector<std::uint8_t>& data);

// Sets the packet filter, the station address (the one given, else the adapter's own) and the accept-all switch; prints one
// line "handle: packet filter ... (STATUS), ...". False when any was refused.
bool ApplySettings(HANDLE device, const ReceiveSettings& settings, std::FILE* out);

std::string FormatMac(const std::uint8_t* address);

}  // namespace vesk::cli

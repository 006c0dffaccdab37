// What tests and tools may set on, and ask of, the NDIS stand-in as a whole. Everything here is
// forgotten when the machine stops.
#pragma once

#include <ndis.h>

#include <cstddef>

namespace vesk::ndis {

// The next NdisRegisterProtocol fails with `status`, before it looks at its arguments.
void FailNextProtocolRegistration(NDIS_STATUS status);

std::size_t RegisteredProtocols();
std::size_t RegisteredAdapters();
std::size_t OpenBindings();  // opened (or opening) and not yet closed, on every adapter
std::size_t AllocatedPacketPools();
std::size_t AllocatedPackets();  // packets out of every pool

}  // namespace vesk::ndis

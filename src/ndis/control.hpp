// What tests and tools may set on, and ask of, the NDIS stand-in as a whole. Everything here is
// forgotten when the machine stops.
#pragma once

#include <ndis.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ndis {

// The next NdisRegisterProtocol fails with `status`, before it looks at its arguments.
void FailNextProtocolRegistration(NDIS_STATUS status);

std::size_t RegisteredProtocols();

// What a registered protocol declared, as NDIS keeps it.
struct ProtocolInfo {
    std::u16string name;
    UCHAR majorVersion = 0;
    UCHAR minorVersion = 0;
    bool bindHandler = false;    // a bind handler in a record of 4.0 or later
    bool unbindHandler = false;  // an unbind handler in a record of 4.0 or later
    UINT characteristicsLength = 0;  // CharacteristicsLength as given
    // The record as NDIS read it: the fields of the declared version; later ones are zero.
    NDIS_PROTOCOL_CHARACTERISTICS handlers{};
    NDIS_HANDLE handle = nullptr;  // the NdisProtocolHandle NDIS gave back
};

// One call of NdisRegisterProtocol, refused ones included.
struct RegistrationCall {
    UCHAR majorVersion = 0;  // as the record declared them (0 when there was no record)
    UCHAR minorVersion = 0;
    UINT characteristicsLength = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;  // what the call returned
};
std::vector<RegistrationCall> RegistrationCalls();  // in order, since the machine started
std::vector<ProtocolInfo> Protocols();  // in order of registration
// Lets `edit` change the handlers NDIS keeps for the registered protocol `name`, which it reads
// at every call, bindings open or not: for tests that stand a handler of their own in front of a
// protocol's. The name and version stay. False, and nothing called, when no protocol of that name
// is registered.
bool EditProtocolHandlers(std::u16string_view name,
                          const std::function<void(NDIS_PROTOCOL_CHARACTERISTICS&)>& edit);
std::size_t RegisteredAdapters();
std::size_t OpenBindings();  // opened (or opening) and not yet closed, on every adapter
std::size_t AllocatedPacketPools();
std::size_t AllocatedPackets();  // packets out of every pool

}  // namespace vesk::ndis

// What Linux says about a network interface by name: its hardware address, link type, index and MTU.
#pragma once

#include <string>

#include "ndis/adapter.hpp"
#include "ndis/result.hpp"

namespace vesk::adapters {

struct InterfaceFacts {
    ndis::MacAddress address{};
    unsigned short linkType = 0;  // ARPHRD_*, the hardware address's family
    int index = 0;
    unsigned mtu = 0;
    bool up = false;
};

// The error names the interface and what failed (no such interface, ...).
ndis::Result<InterfaceFacts> QueryInterface(const std::string& name);

}  // namespace vesk::adapters

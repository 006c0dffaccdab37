// What Linux says about a network interface by name: its hardware address and MTU.
#pragma once

#include <string>

#include "ndis/adapter.hpp"
#include "ndis/result.hpp"

namespace vesk::adapters {

struct InterfaceFacts {
    ndis::MacAddress address{};
    unsigned mtu = 0;
    bool up = false;
};

// The error names the interface and what failed (no such interface, ...).
ndis::Result<InterfaceFacts> QueryInterface(const std::string& name);

}  // namespace vesk::adapters

// Which frames a binding's packet filter admits, judged by the destination address.
#pragma once

#include <ndis.h>

#include <span>

#include "ndis/adapter.hpp"

namespace vesk::ndis::detail {

// `destination` is the first 6 bytes of the header. A filter of 0 admits nothing; promiscuous
// admits everything; otherwise broadcast needs BROADCAST, other group addresses ALL_MULTICAST or
// MULTICAST with the address in the adapter's list, and unicast DIRECTED with the address the
// station's own.
bool Admits(ULONG filter, const std::uint8_t* destination, const MacAddress& station,
            std::span<const MacAddress> multicast) noexcept;

}  // namespace vesk::ndis::detail

/*
 * Decides from a binding's filter bits and a frame's destination address whether the binding gets
 * the frame; the first case that fits settles it.
 */
#include "ndis/receive/filter.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::ndis::detail {

bool Admits(ULONG filter, const std::uint8_t* destination, const MacAddress& station,
            std::span<const MacAddress> multicast) noexcept {
    if (filter == 0) {
        return false;
    }
    if ((filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) {
        return true;
    }
    const auto equals = [destination](const MacAddress& address) {
        return std::memcmp(destination, address.data(), address.size()) == 0;
    };
    // Must come before the group test: 0xFF also has the low bit set, so broadcast would otherwise
    // be judged as multicast.
    if (std::all_of(destination, destination + 6, [](std::uint8_t b) { return b == 0xFF; })) {
        return (filter & NDIS_PACKET_TYPE_BROADCAST) != 0;
    }
    if ((destination[0] & 0x01) != 0) {
        return (filter & NDIS_PACKET_TYPE_ALL_MULTICAST) != 0 ||
               ((filter & NDIS_PACKET_TYPE_MULTICAST) != 0 &&
                std::any_of(multicast.begin(), multicast.end(), equals));
    }
    return (filter & NDIS_PACKET_TYPE_DIRECTED) != 0 && equals(station);
}

}  // namespace vesk::ndis::detail

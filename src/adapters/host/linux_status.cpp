/*
 * Sorts errno values into send statuses and formats them for reports, working only from the number
 * passed in.
 */
#include "adapters/host/linux_status.hpp"

#include <cerrno>
#include <cstring>

namespace vesk::adapters {

bool MeansInterfaceDown(int error) noexcept {
    return error == ENETDOWN || error == EIO || error == ENXIO || error == ENODEV;
}

NDIS_STATUS SendStatusFromErrno(int error) noexcept {
    // Tested before the switch, whose default would otherwise turn ENETDOWN or EIO into a plain
    // failure.
    if (MeansInterfaceDown(error)) return NDIS_STATUS_ADAPTER_NOT_READY;
    switch (error) {
        case EMSGSIZE:
        case EINVAL: return NDIS_STATUS_INVALID_PACKET;
        case EAGAIN:
        case ENOBUFS:
        case ENOMEM: return NDIS_STATUS_RESOURCES;
        default: return NDIS_STATUS_FAILURE;
    }
}

std::string ErrnoText(const std::string& what, int error) {
    // Null for a number glibc has no name for; the number itself then goes in the parentheses.
    const char* name = strerrorname_np(error);
    return what + ": " + std::strerror(error) + " (" + (name != nullptr ? name : std::to_string(error)) + ")";
}

}  // namespace vesk::adapters

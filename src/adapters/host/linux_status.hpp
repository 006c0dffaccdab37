// How adapters backed by Linux devices turn the errors of Linux calls into NDIS statuses and text.
#pragma once

#include <ndis.h>

#include <string>

namespace vesk::adapters {

// The status a send gets for the errno its write or send failed with: the interface down
// (ENETDOWN, EIO from a TAP whose Linux side is down, ENXIO) is NDIS_STATUS_ADAPTER_NOT_READY; a
// frame the device will not carry (EMSGSIZE, EINVAL) NDIS_STATUS_INVALID_PACKET; no room now
// (EAGAIN, ENOBUFS, ENOMEM) NDIS_STATUS_RESOURCES; anything else NDIS_STATUS_FAILURE.
NDIS_STATUS SendStatusFromErrno(int error) noexcept;

// True for the errnos that mean the interface is down or gone.
bool MeansInterfaceDown(int error) noexcept;

// "what: strerror (ENAME)", for reports.
std::string ErrnoText(const std::string& what, int error);

}  // namespace vesk::adapters

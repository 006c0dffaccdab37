// Answers to the OIDs every simulated adapter has, from its options and NDIS's state of it, so
// that each adapter need only add its own.
#pragma once

#include <ndis.h>

#include <span>

#include "ndis/adapter.hpp"

namespace vesk::ndis {

// The OIDs AnswerStandardOid knows, in the order OID_GEN_SUPPORTED_LIST reports them.
std::span<const NDIS_OID> StandardOids() noexcept;

// Answers `request` for `binding` on the adapter of `port` and returns its status. Queries: the value, with
// BytesWritten; a buffer too short gets NDIS_STATUS_BUFFER_TOO_SHORT with BytesNeeded. Sets:
// BytesRead; a buffer too short gets NDIS_STATUS_INVALID_LENGTH with BytesNeeded. A known OID
// that cannot be set (or queried) gets NDIS_STATUS_NOT_SUPPORTED, an unknown one
// NDIS_STATUS_INVALID_OID. Settable: OID_802_3_MULTICAST_LIST (a whole number of group
// addresses, at most the list size, else NDIS_STATUS_INVALID_LENGTH, NDIS_STATUS_MULTICAST_FULL
// or NDIS_STATUS_INVALID_DATA) and OID_GEN_CURRENT_PACKET_FILTER, which NDIS has already checked
// and applies per binding. Runs at up to DISPATCH_LEVEL; never waits.
NDIS_STATUS AnswerStandardOid(AdapterPort& port, const Binding& binding, NDIS_REQUEST& request);

}  // namespace vesk::ndis

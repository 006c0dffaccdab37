// Checks on what an adapter answers: a status that finishes an operation cannot be
// NDIS_STATUS_PENDING, or the protocol would wait for a completion that never comes.
#pragma once

#include <ndis.h>

#include "ndis/adapter.hpp"

namespace vesk::ndis::detail {

// `status` when it is final; otherwise reports "ndis.adapter-bad-outcome" against `call` and
// gives NDIS_STATUS_FAILURE.
NDIS_STATUS FinalStatus(NDIS_STATUS status, const char* call) noexcept;

}  // namespace vesk::ndis::detail

// Adapter behaviour as the input chooses it: how an operation finishes and with what status.
#pragma once

#include <ndis.h>

#include "adapters/scripted/scripted_adapter.hpp"
#include "support/input.hpp"

namespace vesk::fuzz {

inline constexpr unsigned kProcessors = 2;

// A status an adapter may finish an operation with: one of the usual ones, or any 32-bit value
// but NDIS_STATUS_PENDING (which is never a final status).
NDIS_STATUS ReadStatus(Input& input);
// A failure status (severity error), as an open that fails reports.
NDIS_STATUS ReadFailure(Input& input);

struct PlanChoice {
    bool allowPend = true;    // Finish::Pend is one of the choices
    bool allowStatus = true;  // a forced status is one of the choices
};

// One of: at once with the operation's own answer, at once with a status, on a processor before
// the call returns, pended until the harness completes it.
adapters::Plan ReadPlan(Input& input, PlanChoice choice = {});

}  // namespace vesk::fuzz

/*
 * Passes a finishing status through unchanged and turns NDIS_STATUS_PENDING into a reported
 * failure.
 */
#include "ndis/core/outcome.hpp"

#include <string>

#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {

NDIS_STATUS FinalStatus(NDIS_STATUS status, const char* call) noexcept {
    if (status != NDIS_STATUS_PENDING) {
        return status;
    }
    nt::verifier::Report("ndis.adapter-bad-outcome",
                         std::string(call) +
                             ": the adapter finished the operation with NDIS_STATUS_PENDING; "
                             "an operation that pends is answered with Finish::Pend");
    // Reached when the report returns; the caller still gets a final status to act on.
    return NDIS_STATUS_FAILURE;
}

}  // namespace vesk::ndis::detail

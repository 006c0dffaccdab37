/*
 * Turns a wait that outlasted its limit into one verifier report; WaitThen calls it with both of
 * its locks released.
 */
#include "ndis/core/guarded.hpp"

#include <string>

#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {

void ReportWaitLimitPassed(const std::string& pending, nt::io::WaitLimit limit) {
    std::string detail = "NDIS waited longer than ";
    detail += std::to_string(limit.count());
    detail += " ms: ";
    detail += pending;
    nt::verifier::Report("ndis.wait-limit-passed", std::move(detail));
}

}  // namespace vesk::ndis::detail

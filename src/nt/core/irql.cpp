// The report of a call made at too high an IRQL. Each thread's IRQL and processor number live in
// thread-local storage (irql.hpp): a client thread starts at PASSIVE_LEVEL with no processor;
// processor threads set both when they start.
#include "nt/core/irql.hpp"

#include "nt/core/format.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::nt {

void detail::ReportIrqlTooHigh(KIRQL maximum, const char* call) {
    if (!verifier::ChecksOn()) return;
    verifier::Report("irql.too-high", Format("%s called at IRQL %u; the most it allows is %u", call,
                                             unsigned{currentIrql}, unsigned{maximum}));
}

}  // namespace vesk::nt

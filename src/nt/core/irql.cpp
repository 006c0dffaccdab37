// Each thread's IRQL and processor number live in thread-local storage: a client thread starts at
// PASSIVE_LEVEL with no processor; processor threads set both when they start.
#include "nt/core/irql.hpp"

#include "nt/core/format.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::nt {
namespace {

thread_local KIRQL currentIrql = PASSIVE_LEVEL;
thread_local int currentProcessor = -1;

}  // namespace

KIRQL CurrentIrql() noexcept { return currentIrql; }
void SetCurrentIrql(KIRQL irql) noexcept { currentIrql = irql; }
int CurrentProcessor() noexcept { return currentProcessor; }
void SetCurrentProcessor(int processor) noexcept { currentProcessor = processor; }

void RequireIrqlAtMost(KIRQL maximum, const char* call) {
    // The switch is read only when there is something to report: a legal call pays nothing for it.
    if (currentIrql > maximum && verifier::ChecksOn()) [[unlikely]] {
        verifier::Report("irql.too-high",
                         Format("%s called at IRQL %u; the most it allows is %u", call,
                                unsigned{currentIrql}, unsigned{maximum}));
    }
}

}  // namespace vesk::nt

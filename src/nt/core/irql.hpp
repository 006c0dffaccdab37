// The current thread's IRQL and processor. Client threads have no processor (-1); processor
// threads run their queued work at DISPATCH_LEVEL.
#pragma once

#include <ntddk.h>

namespace vesk::nt {

namespace detail {
inline thread_local KIRQL currentIrql = PASSIVE_LEVEL;
inline thread_local int currentProcessor = -1;
}  // namespace detail

inline KIRQL CurrentIrql() noexcept { return detail::currentIrql; }
inline void SetCurrentIrql(KIRQL irql) noexcept { detail::currentIrql = irql; }
inline int CurrentProcessor() noexcept { return detail::currentProcessor; }
inline void SetCurrentProcessor(int processor) noexcept { detail::currentProcessor = processor; }

namespace detail {
void ReportIrqlTooHigh(KIRQL maximum, const char* call);
}  // namespace detail

// Reports "irql.too-high" when the current IRQL is above `maximum`; `call` names the routine.
// The verifier's switch is read only when there is something to report: a legal call pays
// nothing for it.
inline void RequireIrqlAtMost(KIRQL maximum, const char* call) {
    if (detail::currentIrql > maximum) [[unlikely]] detail::ReportIrqlTooHigh(maximum, call);
}

}  // namespace vesk::nt

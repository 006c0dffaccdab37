// The current thread's IRQL and processor. Client threads have no processor (-1); processor
// threads run their queued work at DISPATCH_LEVEL.
#pragma once

#include <ntddk.h>

namespace vesk::nt {

KIRQL CurrentIrql() noexcept;
void SetCurrentIrql(KIRQL irql) noexcept;
int CurrentProcessor() noexcept;
void SetCurrentProcessor(int processor) noexcept;

// Reports "irql.too-high" when the current IRQL is above `maximum`; `call` names the routine.
void RequireIrqlAtMost(KIRQL maximum, const char* call);

}  // namespace vesk::nt

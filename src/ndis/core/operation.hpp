// The NDIS side of an operation a binding hands its adapter (send, transfer, request, reset):
// counted as at the adapter from just before the adapter's call until its completion handler
// starts, and holding a reference on the binding for as long.
#pragma once

#include <ndis.h>

#include "ndis/adapter.hpp"
#include "ndis/core/completion.hpp"

namespace vesk::ndis::detail {

// Counts the operation and takes its reference, when the binding is open (or closing, when
// `whileClosing`). Otherwise gives the status the call returns: NDIS_STATUS_CLOSING for a
// closing binding, NDIS_STATUS_FAILURE (reported as "ndis.binding-not-open") for one whose open
// has not finished.
bool BeginOperation(Binding& binding, Operation operation, bool whileClosing, const char* call,
                    NDIS_STATUS& refused) noexcept;

// Ends an operation the adapter finished at once: uncounted, its reference dropped.
void EndOperationNow(Binding& binding, Operation operation) noexcept;

// Marks one of the binding's operations of that kind as completed by the adapter; false (after
// reporting "ndis.adapter-bad-completion") when none is at the adapter uncompleted.
bool MarkCompleting(Binding& binding, Operation operation, const char* call) noexcept;

// Runs the completion handler of an operation the adapter finished before return.
void CompleteBeforeReturn(Binding& binding, Operation operation, void* object, NDIS_STATUS status, UINT bytes,
                          unsigned cpu) noexcept;

// Queues the completion handler of an operation the adapter completed after pending it.
void CompleteLater(Binding& binding, Operation operation, void* object, NDIS_STATUS status, UINT bytes,
                   unsigned cpu) noexcept;

}  // namespace vesk::ndis::detail

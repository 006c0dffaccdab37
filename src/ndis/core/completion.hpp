// Completions: a protocol's completion handler called for an operation that finished later than
// its NDIS call, on a processor thread at DISPATCH_LEVEL. Records for sends, transfers, requests
// and resets come from a free list, so finishing an operation allocates nothing once the list
// has grown to the number in flight; opens and closes use records inside the binding.
#pragma once

#include <ndis.h>

#include <cstddef>
#include <cstdint>

#include "nt/core/processors.hpp"

namespace vesk::ndis {
class Binding;
}

namespace vesk::ndis::detail {

enum class Operation : std::uint8_t { Open, Close, Send, Transfer, Request, Reset };
inline constexpr std::size_t kOperationKinds = 6;
const char* OperationName(Operation operation) noexcept;

struct Completion {
    nt::Dpc dpc;  // first, so that the processor's Dpc& is this record
    Operation operation = Operation::Send;
    Binding* binding = nullptr;
    void* object = nullptr;  // the PNDIS_PACKET or PNDIS_REQUEST handed back
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    UINT bytes = 0;       // transfers: BytesTransferred
    bool pooled = false;  // from the free list: goes back there once the handler has returned
};

// A record from the free list (allocating only when the list is empty), set up for `operation`
// of `binding`. Records are kept for reuse across machines.
Completion& TakeCompletion(Operation operation, Binding& binding);

// Runs the completion on this thread: the bookkeeping of its operation, then the handler inside
// a DriverCallScope. Consumes the completion's reference on the binding.
void RunCompletion(Completion& completion) noexcept;

// Runs the completion later on processor `cpu`.
void QueueCompletion(Completion& completion, unsigned cpu) noexcept;

// Runs the completion before returning: on processor `cpu`, waited for, from a client thread; on
// the calling processor from a processor thread, which cannot wait for another.
void RunCompletionBeforeReturn(Completion& completion, unsigned cpu) noexcept;

// Sets up a record that lives elsewhere (a binding's open and close records).
void PrepareCompletion(Completion& completion, Operation operation, Binding& binding) noexcept;

}  // namespace vesk::ndis::detail

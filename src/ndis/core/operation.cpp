/*
 * Keeps two counts per binding and kind of operation, both under the adapter's lock: atAdapter,
 * raised by BeginOperation, and completing, raised once a completion is accepted. An operation
 * finished at once leaves through EndOperationNow. One that pends goes through MarkCompleting and
 * then CompleteLater, while CompleteBeforeReturn does its own marking. Reports and reference
 * changes happen after the lock is released.
 */
#include "ndis/core/operation.hpp"

#include <string>

#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {

bool BeginOperation(Binding& binding, Operation operation, bool whileClosing, const char* call,
                    NDIS_STATUS& refused) noexcept {
    const auto kind = static_cast<std::size_t>(operation);
    BindingState state = BindingState::Open;
    // The state test and the count share one hold, so the state cannot change under that lock
    // between them.
    const bool begun = binding.adapter.shared.With([&](AdapterShared&) {
        state = binding.state;
        if (state != BindingState::Open && !(whileClosing && state == BindingState::Closing)) {
            return false;
        }
        ++binding.atAdapter[kind];
        return true;
    });
    if (begun) {
        AddRef(binding);
        return true;
    }
    // Decided on the copy taken under the lock, so the answer and the report agree even if the
    // state has moved on.
    if (state == BindingState::Closing) {
        refused = NDIS_STATUS_CLOSING;
        return false;
    }
    nt::verifier::Report("ndis.binding-not-open", std::string(call) + ": binding " +
                                                      std::to_string(binding.id) + " is " +
                                                      BindingStateName(state) + ", not open");
    refused = NDIS_STATUS_FAILURE;
    return false;
}

void EndOperationNow(Binding& binding, Operation operation) noexcept {
    binding.adapter.shared.With(
        [&](AdapterShared&) { --binding.atAdapter[static_cast<std::size_t>(operation)]; });
    // Dropped last: the binding is not touched after this.
    Release(binding);
}

bool MarkCompleting(Binding& binding, Operation operation, const char* call) noexcept {
    const auto kind = static_cast<std::size_t>(operation);
    const bool marked = binding.adapter.shared.With([&](AdapterShared&) {
        // With 2 at the adapter and 1 completing, this call passes and makes it 2; a further one
        // finds 2 >= 2 and is refused.
        if (binding.completing[kind] >= binding.atAdapter[kind]) {
            return false;
        }
        ++binding.completing[kind];
        return true;
    });
    if (!marked) {
        nt::verifier::Report("ndis.adapter-bad-completion",
                             std::string(call) + ": binding " + std::to_string(binding.id) + " has no " +
                                 OperationName(operation) + " pending at the adapter");
    }
    return marked;
}

namespace {

// Records are reused, so all three fields are written each time, even bytes for kinds that
// transfer nothing.
Completion& Fill(Binding& binding, Operation operation, void* object, NDIS_STATUS status, UINT bytes) {
    Completion& completion = TakeCompletion(operation, binding);
    completion.object = object;
    completion.status = status;
    completion.bytes = bytes;
    return completion;
}

}  // namespace

void CompleteBeforeReturn(Binding& binding, Operation operation, void* object, NDIS_STATUS status, UINT bytes,
                          unsigned cpu) noexcept {
    // Raised without a test: the operation must still be counted in atAdapter.
    binding.adapter.shared.With(
        [&](AdapterShared&) { ++binding.completing[static_cast<std::size_t>(operation)]; });
    RunCompletionBeforeReturn(Fill(binding, operation, object, status, bytes), cpu);
}

void CompleteLater(Binding& binding, Operation operation, void* object, NDIS_STATUS status, UINT bytes,
                   unsigned cpu) noexcept {
    QueueCompletion(Fill(binding, operation, object, status, bytes), cpu);
}

}  // namespace vesk::ndis::detail

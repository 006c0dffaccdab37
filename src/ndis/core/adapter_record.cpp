// An adapter's list of bindings and the counting of their handler calls.
#include "ndis/core/adapter_record.hpp"

#include "ndis/core/binding.hpp"
#include "ndis/core/registry.hpp"

namespace vesk::ndis {
namespace {

// What the bindings of a deregistered adapter reach: nothing but closes succeeds.
class RemovedAdapter final : public Adapter {
public:
    Outcome Open(Binding&) override { return {Finish::Now, NDIS_STATUS_ADAPTER_NOT_FOUND}; }
    // Succeeding at once lets a binding left behind still go through the normal path of
    // NdisCloseAdapter, which unlinks and retires it.
    Outcome Close(Binding&) override { return {Finish::Now, NDIS_STATUS_SUCCESS}; }
    Outcome Send(Binding&, PNDIS_PACKET) override { return {Finish::Now, NDIS_STATUS_FAILURE}; }
    Outcome Request(Binding&, PNDIS_REQUEST) override { return {Finish::Now, NDIS_STATUS_FAILURE}; }
    Outcome Reset(Binding&) override { return {Finish::Now, NDIS_STATUS_FAILURE}; }
    TransferOutcome Transfer(Binding&, PNDIS_PACKET, UINT, UINT) override {
        return {Finish::Now, NDIS_STATUS_FAILURE};
    }
};

// Holds no state, so one object serves all orphaned records.
RemovedAdapter removed;

}  // namespace

// Pairs with the acquire load in Ops(): a concurrent caller gets either the old adapter or this
// one, fully built.
void AdapterRecord::Orphan() noexcept { ops_.store(&removed, std::memory_order_release); }

AdapterRecord::AdapterRecord(Adapter& adapter, const AdapterOptions& options_, std::uint64_t generation_)
    : options(options_),
      generation(generation_),
      upperName(detail::UpperName(options_.deviceName)),
      connected(options_.connected),
      ops_(&adapter) {
    // The options stay constant; this copy is the list that can change, under the lock.
    shared.With([this](detail::AdapterShared& s) { s.multicast = options.multicastList; });
}

// Appends at the tail, which keeps the list in order of opening.
void AdapterRecord::Link(detail::AdapterShared& shared, Binding& binding) noexcept {
    binding.previous = shared.last;
    binding.next = nullptr;
    if (shared.last == nullptr) {
        shared.first = &binding;
    } else {
        shared.last->next = &binding;
    }
    shared.last = &binding;
}

// With A, B, C in the list, taking out B joins A and C; taking out A makes B the first. The
// binding must be in the list: for one already unlinked both pointers are null, and the call would
// clear `first` and `last`, losing the others.
void AdapterRecord::Unlink(detail::AdapterShared& shared, Binding& binding) noexcept {
    (binding.previous == nullptr ? shared.first : binding.previous->next) = binding.next;
    (binding.next == nullptr ? shared.last : binding.next->previous) = binding.previous;
    binding.previous = binding.next = nullptr;
}

// A closing binding is still let in, since completions of its outstanding operations may yet
// arrive. Each true must be matched by one leave, as both counts rise together.
bool AdapterRecord::EnterHandlerLocked(detail::AdapterShared& shared, Binding& binding) noexcept {
    if (binding.state == detail::BindingState::Closed) {
        return false;
    }
    ++binding.handlersRunning;
    ++shared.handlersInFlight;
    return true;
}

bool AdapterRecord::LeaveHandlerLocked(detail::AdapterShared& s, Binding& binding) noexcept {
    if (--s.handlersInFlight == 0) {
        shared.WakeWaiters();  // a removal of the adapter waiting for the last handler call
    }
    --binding.handlersRunning;
    if (binding.state != detail::BindingState::Closing) {
        return false;
    }
    // A close waiting in NdisCloseAdapter: one made inside the binding's unbind handler waits for
    // the count to reach 1 (its own call), any other for 0, so every leave of a closing binding wakes.
    shared.WakeWaiters();
    if (binding.handlersRunning != 0) {
        return false;
    }
    // With two calls running and the adapter done, the first leave (2 to 1) gives false and the
    // second (1 to 0) gives true. Setting closeQueued under the lock keeps the completion from
    // being queued twice. If the adapter is not done yet, CompleteClose finds the count at 0 and
    // queues it instead.
    if (binding.closeDoneByAdapter && !binding.closeQueued) {
        binding.closeQueued = true;
        return true;
    }
    return false;
}

void AdapterRecord::LeaveHandler(Binding& binding) noexcept {
    const bool closeDue = shared.With([&](detail::AdapterShared& s) { return LeaveHandlerLocked(s, binding); });
    // Queued after the lock is released; the close's own reference keeps the record alive until
    // its completion has run.
    if (closeDue) {
        detail::QueueCompletion(binding.closeCompletion, binding.closeCpu);
    }
}

namespace detail {

// Gives, for example, "binding 3 (closing, 2 handler call(s) running)".
std::string DescribeBinding(const Binding& binding) {
    std::string text = "binding " + std::to_string(binding.id) + " (" + BindingStateName(binding.state) +
                       ", " + std::to_string(binding.handlersRunning) + " handler call(s) running";
    if (binding.openHandlerRunning) text += ", its open completion handler among them";
    return text + ")";
}

std::string DescribeAdapter(const AdapterShared& shared) {
    std::string text;
    for (const Binding* b = shared.first; b != nullptr; b = b->next) {
        text += DescribeBinding(*b) + "; ";
    }
    // This total can exceed the sum over the listed bindings: a binding whose open failed is
    // unlinked before its completion handler runs, yet that call is still counted here.
    return text + std::to_string(shared.indicationsInFlight) + " indication(s) and " +
           std::to_string(shared.handlersInFlight) + " handler call(s) under way at the adapter";
}

}  // namespace detail

}  // namespace vesk::ndis

// Binding records: references, handle lookup and retirement. Release takes the registry's lock,
// so it is never called with an adapter's lock held.
#include "ndis/core/binding.hpp"

#include "ndis/core/adapter_record.hpp"
#include "ndis/core/registry.hpp"
#include "ndis/core/text.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis {

// The count of references starts at 0; NdisOpenAdapter sets it before the record can be found.
Binding::Binding(std::uint64_t id_, std::shared_ptr<detail::ProtocolRecord> protocol_, NDIS_HANDLE context_,
                 AdapterRecord& adapter_)
    : id(id_), protocol(std::move(protocol_)), context(context_), adapter(adapter_) {}

std::uint64_t BindingId(const Binding& binding) noexcept { return binding.id; }

ULONG PacketFilter(const Binding& binding) noexcept {
    // Pairs with the release store made when a request that sets the filter completes
    // successfully.
    return binding.packetFilter.load(std::memory_order_acquire);
}

std::u16string ProtocolName(const Binding& binding) { return binding.protocol->name; }

namespace detail {

const char* BindingStateName(BindingState state) noexcept {
    switch (state) {
        case BindingState::Opening:
            return "opening";
        case BindingState::Open:
            return "open";
        case BindingState::Closing:
            return "closing";
        case BindingState::Closed:
            return "closed";
    }
    return "unknown";
}

// Relaxed is enough because the caller already holds a reference, or the registry's lock with the
// binding unretired.
void AddRef(Binding& binding) noexcept { binding.refs.fetch_add(1, std::memory_order_relaxed); }

void Release(Binding& binding) noexcept {
    // Acquire-release ordering lets the thread that drops the last reference see the other
    // holders' writes before it frees the record.
    if (binding.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    Registry().With([&binding](RegistryState& state) { state.bindings.erase(&binding); });
    delete &binding;
}

BindingRef AcquireBinding(NDIS_HANDLE handle, const char* call) {
    Binding* found = Registry().With([handle](RegistryState& state) -> Binding* {
        // The handle is only compared with the set's entries and not dereferenced until found, so
        // a stale or invented one is refused without touching memory.
        auto it = state.bindings.find(static_cast<Binding*>(handle));
        if (it == state.bindings.end() || (*it)->retired) {
            return nullptr;
        }
        // Taken under the lock, while the registry's own reference still holds the record, so the
        // count cannot reach 0 in between.
        AddRef(**it);
        return *it;
    });
    if (found == nullptr) {
        nt::verifier::Report("ndis.bad-binding-handle",
                             std::string(call) + ": " + Pointer(handle) +
                                 " is not the handle of an open binding (never opened, or already closed)");
    }
    return BindingRef(found);
}

void Retire(Binding& binding) noexcept {
    Registry().With([&binding](RegistryState&) {
        // Once this flag is set no lookup succeeds, even before Release erases the entry. The flag
        // guards only the protocol's count; the reference below is dropped on each call, so a
        // binding must be retired once.
        if (!binding.retired) {
            binding.retired = true;
            --binding.protocol->openBindings;
        }
    });
    // Outside the lock, because Release takes the registry's lock itself when the count runs out.
    Release(binding);
}

bool RetireHandle(Binding& binding) noexcept {
    return Registry().With([&binding](RegistryState&) {
        if (binding.retired) return false;
        binding.retired = true;
        --binding.protocol->openBindings;
        ++binding.protocol->handlersDue;
        return true;
    });
}

void EndRetire(Binding& binding, bool ended) noexcept {
    if (ended) {
        Registry().With([&binding](RegistryState&) {
            --binding.protocol->handlersDue;
            Registry().WakeWaiters();  // a deregistration waiting for the handler
        });
    }
    Release(binding);
}

}  // namespace detail
}  // namespace vesk::ndis

// The registry and its part in a machine's life: at teardown every protocol still registered and
// every binding not yet closed is reported; when the machine stops all of it is forgotten, and
// adapters registered on it learn so from the changed generation.
#include "ndis/core/registry.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "ndis/control.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/text.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis::detail {
namespace {

// Runs inside the registry lock held by the teardown check. One report names all the protocols, in
// order of registration.
void CheckProtocols(RegistryState& state) {
    if (state.protocols.empty()) {
        return;
    }
    std::string names;
    for (const auto& protocol : state.protocols) {
        // The separator goes in front of each name but the first, so A and B give "A, B".
        names += (names.empty() ? "" : ", ") + Narrow(protocol->name);
    }
    nt::verifier::Report("teardown.protocols",
                         std::to_string(state.protocols.size()) + " protocol(s) still registered: " + names);
}

void CheckBindings(RegistryState& state) {
    std::vector<const Binding*> open;
    for (const Binding* binding : state.bindings) {
        // The set also holds retired records, which count as closed.
        if (!binding->retired) {
            open.push_back(binding);
        }
    }
    if (open.empty()) {
        return;
    }
    // The set has no order of its own; sorting by id keeps the report the same from run to run.
    std::sort(open.begin(), open.end(), [](const Binding* a, const Binding* b) { return a->id < b->id; });
    std::string detail = std::to_string(open.size()) + " binding(s) not closed:";
    for (const Binding* binding : open) {
        // The state is read without the adapter's lock: nothing runs any more at teardown.
        detail += " binding " + std::to_string(binding->id) + " of " + Narrow(binding->protocol->name) +
                  " to " + Narrow(binding->adapter.options.deviceName) + " (" +
                  BindingStateName(binding->state) + ");";
    }
    nt::verifier::Report("teardown.bindings", detail);
}

// Empties the registry in one hold of its lock, then deletes the records after the lock is
// released, so their destructors do not run under it. Adapters still registered are dropped from
// the list but not deleted, because the registry owns just the orphans.
void Forget() {
    std::vector<AdapterRecord*> orphans;
    std::vector<Binding*> records = Registry().With([&orphans](RegistryState& state) {
        std::vector<Binding*> all(state.bindings.begin(), state.bindings.end());
        orphans.swap(state.orphans);
        state.bindings.clear();
        // Drops the registry's share of each protocol; a binding's own share keeps the record
        // alive until that binding is deleted below.
        state.protocols.clear();
        state.registrationCalls.clear();
        state.adapters.clear();
        state.failNextRegistration.reset();
        // Ids start again at 1 for the next machine, while the generation keeps rising, so a value
        // remembered from before no longer matches.
        state.nextBindingId = 1;
        ++state.generation;
        return all;
    });
    // Bindings go before the orphaned adapters, since a binding refers to its adapter.
    for (Binding* binding : records) {
        delete binding;
    }
    for (AdapterRecord* adapter : orphans) {
        delete adapter;
    }
}

// The initializer is run for its side effect, hooking the registry into teardown during static
// initialization.
[[maybe_unused]] const bool registered = nt::teardown::Register({
    .name = "ndis",
    .start = {},
    .check =
        [] {
            // Both checks share one hold, so the two reports describe the same state. They change
            // nothing; the clearing is left to the stop step.
            Registry().With([](RegistryState& state) {
                CheckProtocols(state);
                CheckBindings(state);
            });
        },
    .stop = [] { Forget(); },
});

}  // namespace

Guarded<RegistryState>& Registry() {
    // Never destroyed: adapters and tests may outlive static destruction order.
    static auto* registry = new Guarded<RegistryState>();
    return *registry;
}

// The handle is compared as an address and not dereferenced, so an unknown or null one simply
// finds nothing. The returned share keeps the record alive after the lock is released.
std::shared_ptr<ProtocolRecord> FindProtocol(RegistryState& state, NDIS_HANDLE handle) {
    for (const auto& protocol : state.protocols) {
        if (protocol.get() == handle) {
            return protocol;
        }
    }
    return nullptr;
}

// The comparison is exact, so the caller must pass a name already put through UpperName: "Eth0"
// has to arrive as "ETH0".
AdapterRecord* FindAdapter(RegistryState& state, const std::u16string& upperName) {
    for (AdapterRecord* adapter : state.adapters) {
        if (adapter->upperName == upperName) {
            return adapter;
        }
    }
    return nullptr;
}

std::u16string UpperName(std::u16string_view name) {
    std::u16string upper(name);
    for (char16_t& c : upper) {
        // Other characters, accented letters included, stay as they are, so names differing in the
        // case of those do not match.
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return upper;
}

bool MachineBindsProtocols() noexcept {
    const nt::Machine* machine = nt::Machine::Current();
    if (machine == nullptr) {
        return false;
    }
    const ULONG major = machine->Options().majorVersion;
    const ULONG minor = machine->Options().minorVersion;
    // 5.0 gives false, 5.1 and 6.0 give true: the minor version counts only when the major is 5.
    return major > 5 || (major == 5 && minor >= 1);
}

}  // namespace vesk::ndis::detail

namespace vesk::ndis {

// There is one slot: a second call before it is used replaces the status, and a machine stop
// clears it.
void FailNextProtocolRegistration(NDIS_STATUS status) {
    detail::Registry().With([status](detail::RegistryState& state) { state.failNextRegistration = status; });
}

std::size_t RegisteredProtocols() {
    return detail::Registry().With([](detail::RegistryState& state) { return state.protocols.size(); });
}

std::vector<ProtocolInfo> Protocols() {
    return detail::Registry().With([](detail::RegistryState& state) {
        std::vector<ProtocolInfo> list;
        for (const auto& protocol : state.protocols) {
            // A protocol below version 4 is listed as having neither bind nor unbind handler. The
            // last field is the record's address, the same value FindProtocol matches a handle
            // against.
            const bool v4 = protocol->majorVersion >= 4;
            list.push_back({protocol->name, protocol->majorVersion, protocol->minorVersion,
                            v4 && protocol->handlers.BindAdapterHandler != nullptr,
                            v4 && protocol->handlers.UnbindAdapterHandler != nullptr,
                            protocol->characteristicsLength, protocol->handlers, protocol.get()});
        }
        return list;
    });
}

std::vector<RegistrationCall> RegistrationCalls() {
    return detail::Registry().With([](detail::RegistryState& state) { return state.registrationCalls; });
}

// Edits each protocol of that name and returns false when there is none. The edit function runs
// under the registry's lock, so it must not call anything that takes that lock again. Bindings
// share the record, so existing ones see the new handlers too.
bool EditProtocolHandlers(std::u16string_view name,
                          const std::function<void(NDIS_PROTOCOL_CHARACTERISTICS&)>& edit) {
    return detail::Registry().With([&](detail::RegistryState& state) {
        bool found = false;
        for (const auto& protocol : state.protocols) {
            if (protocol->name != name) continue;
            // Edited as a copy, so an edit that throws leaves the record as it was.
            NDIS_PROTOCOL_CHARACTERISTICS handlers = protocol->handlers;
            edit(handlers);
            // Name and version are put back, so changes to them are discarded; the record keeps
            // its own copies of these, which would otherwise disagree.
            handlers.Name = protocol->handlers.Name;
            handlers.MajorNdisVersion = protocol->handlers.MajorNdisVersion;
            handlers.MinorNdisVersion = protocol->handlers.MinorNdisVersion;
            protocol->handlers = handlers;
            found = true;
        }
        return found;
    });
}

std::size_t RegisteredAdapters() {
    return detail::Registry().With([](detail::RegistryState& state) { return state.adapters.size(); });
}

std::size_t OpenBindings() {
    return detail::Registry().With([](detail::RegistryState& state) {
        // Uses the same test as the teardown check, so retired records are left out.
        return static_cast<std::size_t>(std::count_if(state.bindings.begin(), state.bindings.end(),
                                                      [](const Binding* b) { return !b->retired; }));
    });
}

}  // namespace vesk::ndis

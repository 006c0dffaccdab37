// The NDIS stand-in's machine-wide state: registered protocols and adapters, every binding
// record alive, and what tests have asked of registration. One lock; adapters' locks are taken
// inside it, never the other way round.
#pragma once

#include <ndis.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ndis/control.hpp"
#include "ndis/core/guarded.hpp"
#include "ndis/core/protocol_record.hpp"

namespace vesk::ndis {
class AdapterRecord;
class Binding;
}  // namespace vesk::ndis

namespace vesk::ndis::detail {

struct RegistryState {
    std::vector<std::shared_ptr<ProtocolRecord>> protocols;  // in order of registration
    std::vector<AdapterRecord*> adapters;                    // in order of registration
    // Deregistered while binding records still named them; owned here until the machine stops.
    std::vector<AdapterRecord*> orphans;
    std::unordered_set<Binding*> bindings;                   // every binding record alive, retired or not
    std::optional<NDIS_STATUS> failNextRegistration;
    std::vector<RegistrationCall> registrationCalls;  // every NdisRegisterProtocol, in order
    std::uint64_t nextBindingId = 1;
    std::uint64_t generation = 1;  // changes when a machine stops
};

Guarded<RegistryState>& Registry();

// The registered protocol a handle names, or nothing.
std::shared_ptr<ProtocolRecord> FindProtocol(RegistryState& state, NDIS_HANDLE handle);

// The registered adapter of that name (case ignored), or nothing.
AdapterRecord* FindAdapter(RegistryState& state, const std::u16string& upperName);

// Upper-cases ASCII letters; device names compare without case.
std::u16string UpperName(std::u16string_view name);

// True when the machine reports version 5.1 or later, where protocols get bind calls.
bool MachineBindsProtocols() noexcept;

}  // namespace vesk::ndis::detail

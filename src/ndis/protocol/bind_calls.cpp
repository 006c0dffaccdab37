// The bind handler gets the adapter's device name and a bind context that is only good during
// the call; its two system-specific values are null. Whatever status it stores is final: this
// NDIS has no deferred completion of a bind.
#include "ndis/protocol/bind_calls.hpp"

#include <vector>

#include "ndis/core/adapter_record.hpp"
#include "ndis/core/registry.hpp"
#include "nt/core/driver_call.hpp"

namespace vesk::ndis::detail {
namespace {

struct BindContext {
    const std::u16string* deviceName;
};

void CallBindHandler(const ProtocolRecord& protocol, const std::u16string& deviceName) {
    std::u16string name = deviceName;
    UNICODE_STRING counted{};
    counted.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    counted.MaximumLength = static_cast<USHORT>(counted.Length + sizeof(WCHAR));
    counted.Buffer = name.data();
    BindContext context{&deviceName};
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    nt::DriverCallScope scope("BindAdapterHandler");
    protocol.handlers.BindAdapterHandler(&status, &context, &counted, nullptr, nullptr);
}

}  // namespace

void OfferAdaptersTo(const ProtocolRecord& protocol) {
    if (protocol.handlers.BindAdapterHandler == nullptr || !MachineBindsProtocols()) {
        return;
    }
    const std::vector<std::u16string> names = Registry().With([](RegistryState& state) {
        std::vector<std::u16string> all;
        for (const AdapterRecord* adapter : state.adapters) {
            all.push_back(adapter->options.deviceName);
        }
        return all;
    });
    for (const std::u16string& name : names) {
        CallBindHandler(protocol, name);
    }
}

void OfferAdapterToProtocols(const std::u16string& deviceName) {
    if (!MachineBindsProtocols()) {
        return;
    }
    // Shared records keep each protocol's handlers callable even if it deregisters meanwhile.
    const std::vector<std::shared_ptr<ProtocolRecord>> protocols = Registry().With([](RegistryState& state) {
        std::vector<std::shared_ptr<ProtocolRecord>> all;
        for (const auto& protocol : state.protocols) {
            if (protocol->handlers.BindAdapterHandler != nullptr) {
                all.push_back(protocol);
            }
        }
        return all;
    });
    for (const auto& protocol : protocols) {
        CallBindHandler(*protocol, deviceName);
    }
}

}  // namespace vesk::ndis::detail

// Bind calls: on a machine of version 5.1 or later NDIS offers every adapter to every protocol
// that has a bind handler, when the protocol registers and when an adapter registers later.
#pragma once

#include <memory>
#include <string>

#include "ndis/core/protocol_record.hpp"

namespace vesk::ndis::detail {

// Calls the protocol's bind handler once for each registered adapter. PASSIVE_LEVEL.
void OfferAdaptersTo(const ProtocolRecord& protocol);
// Calls every registered protocol's bind handler for the adapter of that name. PASSIVE_LEVEL.
void OfferAdapterToProtocols(const std::u16string& deviceName);

}  // namespace vesk::ndis::detail

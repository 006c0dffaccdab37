// NDIS's record of one registered protocol. Bindings share it, so a binding's handlers stay
// callable for as long as the binding exists.
#pragma once

#include <ndis.h>

#include <cstddef>
#include <string>

namespace vesk::ndis::detail {

struct ProtocolRecord {
    std::u16string name;
    UCHAR majorVersion = 0;
    UCHAR minorVersion = 0;
    UINT characteristicsLength = 0;  // the length the record was registered with
    // The fields of the declared version, copied at registration; the later ones stay zero.
    NDIS_PROTOCOL_CHARACTERISTICS handlers{};
    std::size_t openBindings = 0;  // bindings not yet closed; guarded by the registry's lock
    // Bindings closed whose last completion handler (the close's, a failed open's) has not yet
    // returned: the deregistration waits for them. Guarded by the registry's lock.
    std::size_t handlersDue = 0;
};

}  // namespace vesk::ndis::detail

// White-box access to the driver's record of a handle, for the driver's own unit tests (the gate,
// the record's layout at open). Black-box tests do not need it: they see the driver through
// handles, the adapters' logs and the observers of bench.hpp. This header includes the driver's
// private vesx.h; bench.hpp does not.
#pragma once

#include "client/client.hpp"
#include "vesx.h"

namespace vesk::testbench {

// The driver's record of an open handle: its file object's FsContext. Throws for a value that is
// not a handle.
POPEN_CONTEXT ContextOf(client::Handle handle);

}  // namespace vesk::testbench

// The client's completion ports and which handle is associated with which, for the request calls:
// each overlapped request on an associated handle is routed to its port before it starts.
#pragma once

#include "client/client.hpp"

namespace vesk::client {

// Routes the next request of `overlapped` to the port `handle` is associated with, or to none.
// False while a request is in flight on `overlapped` (the request call then refuses it).
bool RouteToPort(Handle handle, Overlapped& overlapped);
// A closed handle's association ends with it.
void ForgetHandle(Handle handle);

}  // namespace vesk::client

// Ctrl-C and Ctrl-Break. The console runs its control handler on a thread of its own, which
// cannot cancel the reads: CancelIo (the one cancel call of Windows 2000) cancels only the I/O of
// the thread that calls it. So the handler only says so - a flag, and a packet posted to the
// capture's completion port - and the thread that issued the reads cancels them.
#pragma once

#include <windows.h>

namespace vesk::cli {

// The completion key of the stop packet.
inline constexpr ULONG_PTR kStopKey = 0x5354;

// Installs the handler; PORT (may be null) gets the stop packet.
void WatchForStop(HANDLE port);
bool StopAsked();

}  // namespace vesk::cli

#include "stop.hpp"

namespace vesk::cli {
namespace {

// Written by the handler's thread, read by the main one: both through interlocked calls.
volatile LONG stopAsked = 0;
HANDLE volatile stopPort = nullptr;

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (InterlockedExchange(&stopAsked, 1) == 0 && stopPort != nullptr) {
        PostQueuedCompletionStatus(stopPort, 0, kStopKey, nullptr);
    }
    return TRUE;
}

}  // namespace

void WatchForStop(HANDLE port) {
    stopPort = port;
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool StopAsked() { return InterlockedCompareExchange(&stopAsked, 0, 0) != 0; }

}  // namespace vesk::cli

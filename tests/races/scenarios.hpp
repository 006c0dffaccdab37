// The race scenarios. Each is a function of one seeded run: it sets the stage, lets the racing
// parties go, and checks at the end (and through watches at every step) what must hold whichever
// way the race went. The sweeps in races_test.cpp run them over many seeds; the deliberate races
// run them against faulty copies of driver routines.
#pragma once

#include "sweep.hpp"
#include "vesx.h"

namespace vesk::races {

// Reads (read_scenarios.cpp).
Scenario CancelReceiveCleanupScenario();     // one read: cancel, a frame and the last close at once
Scenario CancelBeforeRoutineScenario();      // a cancel that may come before the cancel routine is set
Scenario ManyReadsCancelledScenario();       // parked reads cancelled while frames arrive on 3 processors
Scenario CancelWhileTakenScenario();         // a cancel while a frame, cleanup or an unbind takes the read

// The pending gate (gate_scenario.cpp), driven through the routines given.
struct GateRoutines {
    VOID (*enter)(POPEN_CONTEXT open);
    VOID (*leave)(POPEN_CONTEXT open);
};
GateRoutines DriverGate();
Scenario GateScenario(GateRoutines gate);

// Completions before return and while the dispatch routine runs (completion_scenario.cpp).
Scenario CompletionTimingScenario();

// Ending a handle (close_scenarios.cpp).
Scenario ControlDuringCleanupScenario();     // control requests that reach the driver while cleanup runs
Scenario CloseWhileBusyScenario();           // the last close with reads, writes and requests in flight

// The receive filter (station_scenario.cpp).
Scenario StationAddressScenario();           // the station address flips while frames are filtered

// Sends completed on several processors at once (completion_scenario.cpp).
Scenario ConcurrentSendCompletionsScenario();

// The one free request block taken while the completion that gave it back still runs
// (request_block_scenario.cpp).
Scenario RequestBlockReuseScenario();

// A binding on a WAN adapter refused while the adapter is removed (medium_scenario.cpp).
Scenario MediumRefusalDuringRemovalScenario();

// Installs `routine` as the driver's dispatch routine for `major` in every run of `scenario`.
Scenario WithDispatch(Scenario scenario, UCHAR major, PDRIVER_DISPATCH routine);
// Gives NDIS `receive`, `sendComplete` or `requestComplete` (those that are not null) as the
// driver's handlers in every run of `scenario`, in place of the ones the driver registered. The
// driver's own calls of its routines (a request that finishes at once) are not redirected.
Scenario WithProtocolHandlers(Scenario scenario, RECEIVE_HANDLER receive, SEND_COMPLETE_HANDLER sendComplete,
                              REQUEST_COMPLETE_HANDLER requestComplete = nullptr);

}  // namespace vesk::races

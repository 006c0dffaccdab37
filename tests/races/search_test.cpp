// Every race scenario searched systematically: every schedule within VESK_BOUND (default 1)
// deviations from the default schedule, with the moved-preemption reduction where the build
// allows it (kReductionSound; VESK_REDUCE=off turns it off there), for at most
// VESK_SEARCH_SECONDS (default 20) per scenario; the report line says whether the bound was
// completed or cut. A failure prints the schedule that replays it.
#include <gtest/gtest.h>

#include "scenarios.hpp"
#include "search.hpp"

namespace vesk::races {
namespace {

constexpr unsigned kBound = 1;
constexpr double kSeconds = 20;  // per scenario: the test command's budget

TEST(Search, CancelReceiveAndCleanupOnOneRead) { ExpectSearchPasses(CancelReceiveCleanupScenario(), kBound, kSeconds); }

TEST(Search, ACancelBeforeTheCancelRoutineIsSet) { ExpectSearchPasses(CancelBeforeRoutineScenario(), kBound, kSeconds); }

TEST(Search, ParkedReadsCancelledWhileFramesArrive) { ExpectSearchPasses(ManyReadsCancelledScenario(), kBound, kSeconds); }

TEST(Search, EntersAndLeavesOfTheGate) { ExpectSearchPasses(GateScenario(DriverGate()), kBound, kSeconds); }

TEST(Search, CompletionsBeforeReturnOrWhileTheDispatchRoutineRuns) {
    ExpectSearchPasses(CompletionTimingScenario(), kBound, kSeconds);
}

TEST(Search, SendsCompletedOnFourProcessorsAtOnce) { ExpectSearchPasses(ConcurrentSendCompletionsScenario(), kBound, kSeconds); }

TEST(Search, ControlRequestsArrivingWhileCleanupWaits) { ExpectSearchPasses(ControlDuringCleanupScenario(), kBound, kSeconds); }

TEST(Search, TheLastCloseWithRequestsInFlight) { ExpectSearchPasses(CloseWhileBusyScenario(), kBound, kSeconds); }

TEST(Search, AFilterWhileTheStationAddressFlips) { ExpectSearchPasses(StationAddressScenario(), kBound, kSeconds); }

}  // namespace
}  // namespace vesk::races

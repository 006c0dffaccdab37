// Every race scenario searched systematically: every schedule within VESK_BOUND (default 1)
// deviations from the default schedule and VESK_CHOICES (default 1) adapter choices other than
// the first, with idle spinners left out and, where the build allows it (kReductionSound), the
// moved-preemption reduction (VESK_REDUCE=off turns both off), for at most VESK_SEARCH_SECONDS
// per scenario (default: no limit); the report line says whether the bounds were completed or
// cut. A failure prints the schedule that replays it.
#include <gtest/gtest.h>

#include "scenarios.hpp"
#include "search.hpp"

namespace vesk::races {
namespace {

constexpr unsigned kBound = 1;
constexpr unsigned kChoices = 1;  // c: every scenario completes k = 1 within it
constexpr double kSeconds = 0;  // no budget: every scenario completes k = 1, c = 1

TEST(Search, CancelReceiveAndCleanupOnOneRead) { ExpectSearchPasses(CancelReceiveCleanupScenario(), kBound, kChoices, kSeconds); }

TEST(Search, ACancelBeforeTheCancelRoutineIsSet) { ExpectSearchPasses(CancelBeforeRoutineScenario(), kBound, kChoices, kSeconds); }

TEST(Search, ParkedReadsCancelledWhileFramesArrive) { ExpectSearchPasses(ManyReadsCancelledScenario(), kBound, kChoices, kSeconds); }

TEST(Search, AReadCancelledWhileAFrameCleanupOrAnUnbindTakesIt) {
    ExpectSearchPasses(CancelWhileTakenScenario(), kBound, kChoices, kSeconds);
}

TEST(Search, EntersAndLeavesOfTheGate) { ExpectSearchPasses(GateScenario(DriverGate()), kBound, kChoices, kSeconds); }

TEST(Search, CompletionsBeforeReturnOrWhileTheDispatchRoutineRuns) {
    ExpectSearchPasses(CompletionTimingScenario(), kBound, kChoices, kSeconds);
}

TEST(Search, SendsCompletedOnFourProcessorsAtOnce) { ExpectSearchPasses(ConcurrentSendCompletionsScenario(), kBound, kChoices, kSeconds); }

TEST(Search, ControlRequestsArrivingWhileCleanupWaits) { ExpectSearchPasses(ControlDuringCleanupScenario(), kBound, kChoices, kSeconds); }

TEST(Search, TheLastCloseWithRequestsInFlight) { ExpectSearchPasses(CloseWhileBusyScenario(), kBound, kChoices, kSeconds); }

TEST(Search, TheOneFreeRequestBlockTakenWhileItsCompletionRuns) {
    ExpectSearchPasses(RequestBlockReuseScenario(), kBound, kChoices, kSeconds);
}

TEST(Search, AFilterWhileTheStationAddressFlips) { ExpectSearchPasses(StationAddressScenario(), kBound, kChoices, kSeconds); }

}  // namespace
}  // namespace vesk::races

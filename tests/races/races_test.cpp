// Every race scenario over a sweep of seeds, with both strategies. VESK_SEEDS sets the seeds per
// scenario and strategy; a failure prints the command that replays it.
#include <gtest/gtest.h>

#include "scenarios.hpp"
#include "sweep.hpp"

namespace vesk::races {
namespace {

constexpr std::uint64_t kLocalSeeds = 200;

TEST(Races, CancelReceiveAndCleanupOnOneReadEndItOnceWhoeverWins) {
    ExpectSweepPasses(CancelReceiveCleanupScenario(), kLocalSeeds);
}

TEST(Races, ACancelBeforeTheCancelRoutineIsSetStillEndsTheRead) {
    ExpectSweepPasses(CancelBeforeRoutineScenario(), kLocalSeeds);
}

TEST(Races, ParkedReadsCancelledWhileFramesArriveOnThreeProcessorsEachEndOnce) {
    ExpectSweepPasses(ManyReadsCancelledScenario(), kLocalSeeds);
}

TEST(Races, AReadCancelledWhileAFrameCleanupOrAnUnbindTakesItEndsOnceAndIsTouchedByNoOneAfterwards) {
    ExpectSweepPasses(CancelWhileTakenScenario(), kLocalSeeds);
}

TEST(Races, EntersAndLeavesOfTheGateKeepItsEventTrueToItsCountAndLeaveTheRecordAloneOnceIdle) {
    ExpectSweepPasses(GateScenario(DriverGate()), kLocalSeeds);
}

TEST(Races, CompletionsBeforeReturnOrWhileTheDispatchRoutineRunsFinishEachRequestOnce) {
    ExpectSweepPasses(CompletionTimingScenario(), kLocalSeeds);
}

TEST(Races, SendsCompletedOnFourProcessorsAtOnceAreEachCountedOnce) {
    ExpectSweepPasses(ConcurrentSendCompletionsScenario(), kLocalSeeds);
}

TEST(Races, ControlRequestsArrivingWhileCleanupWaitsAreServedOrRefusedForWantOfABlock) {
    ExpectSweepPasses(ControlDuringCleanupScenario(), kLocalSeeds);
}

TEST(Races, TheLastCloseWithReadsWritesAndRequestsInFlightEndsEachOnceAndFreesEverything) {
    ExpectSweepPasses(CloseWhileBusyScenario(), kLocalSeeds);
}

TEST(Races, ARequestAdmittedIntoTheOneBlockACompletionGaveBackFindsThatCompletionDoneWithIt) {
    ExpectSweepPasses(RequestBlockReuseScenario(), kLocalSeeds);
}

TEST(Races, AFilterSeesTheOldOrTheNewStationAddressNeverAMixture) {
    ExpectSweepPasses(StationAddressScenario(), kLocalSeeds);
}

}  // namespace
}  // namespace vesk::races

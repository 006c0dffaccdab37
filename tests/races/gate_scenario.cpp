// The pending gate raced by itself: enters and leaves on threads and processors at once, a
// waiter, and at the end a closer that treats the record as freed once its wait ends.
//
// At every step at which no thread holds a spin lock, IdleEvent is signalled exactly when
// PendingCount is 0: a gate changes its count and its event as one step under its lock, so only
// a lock holder may be between the two. After the closer's wait has ended nothing may touch the
// record again.
#include <array>
#include <atomic>
#include <cstring>

#include "kit.hpp"
#include "testbench/processors.hpp"
#include "scenarios.hpp"

namespace vesk::races {
namespace {

// The driver spin locks each thread of the run held at its last step. A thread's locks change
// only while it runs and every thread reports here at each step it reaches, so between steps the
// table says what every thread holds.
struct HeldLocks {
    static constexpr std::size_t kThreads = 32;
    std::uint64_t run = 0;  // which run the slots belong to
    std::size_t used = 0;
    std::array<std::size_t, kThreads> held{};
};
HeldLocks g_held;

struct HeldSlot {
    std::uint64_t run = 0;
    std::size_t slot = 0;
};
thread_local HeldSlot tHeldSlot;

void ReportHeldLocks(Run& run) {
    if (tHeldSlot.run != g_held.run) {
        if (!run.Check(g_held.used < HeldLocks::kThreads, "more threads in the gate scenario than its lock table holds")) {
            return;
        }
        tHeldSlot = {g_held.run, g_held.used++};
    }
    g_held.held[tHeldSlot.slot] = testbench::DriverSpinLocksHeld();
}

bool AnyLockHeld() {
    for (std::size_t slot = 0; slot < g_held.used; ++slot) {
        if (g_held.held[slot] != 0) return true;
    }
    return false;
}

// A record for the gate alone; static, so that its place (and the gate lock it maps to) is the
// same in every run and every process.
OPEN_CONTEXT g_open;

struct GateState {
    GateRoutines gate{};
    std::atomic<int> entering{0};
    std::atomic<int> leaving{0};
    bool freed = false;  // the closer's wait has ended: from now on the record must stay as it is
    unsigned char freedImage[sizeof(OPEN_CONTEXT)] = {};
};
GateState g_gate;

void Enter() {
    ++g_gate.entering;
    g_gate.gate.enter(&g_open);
    --g_gate.entering;
}

void Leave() {
    ++g_gate.leaving;
    g_gate.gate.leave(&g_open);
    --g_gate.leaving;
}

bool Signalled() { return g_open.IdleEvent.Event.Header.SignalState != 0; }

void WatchGate(Run& run) {
    ReportHeldLocks(run);
    if (g_gate.freed) {
        run.Check(std::memcmp(&g_open, g_gate.freedImage, sizeof g_open) == 0,
                  "the record was touched after the closer's wait had ended");
        return;
    }
    if (g_gate.entering.load() != 0 && g_gate.leaving.load() != 0) run.Mark("an enter and a leave overlapped");
    if (AnyLockHeld()) return;  // a count change and its event change may be under way, as one step
    const LONG count = g_open.PendingCount;
    if (count == 0) {
        run.Check(Signalled(), "IdleEvent not signalled with no hold on the gate");
    } else {
        run.Check(!Signalled(), "IdleEvent signalled while a hold is out");
    }
}

// A hold taken and given back with work in between, as a request in flight does.
void HoldOnce() {
    Enter();
    Pause();
    Leave();
}

void Gate(Run& run) {
    ++g_held.run;
    g_held.used = 0;
    std::memset(&g_open, 0, sizeof g_open);
    NdisInitializeEvent(&g_open.IdleEvent);
    NdisSetEvent(&g_open.IdleEvent);
    Run::Watch watch(run, [&run] { WatchGate(run); });

    // Enters against leaves, with a waiter: one hold from the start, handed to a processor to give
    // back, while two threads and another processor take and give back holds of their own.
    Enter();
    {
        Worker waiter("waiter", [&run] {
            NdisWaitEvent(&g_open.IdleEvent, 0);
            // Woken by an idle gate that a new hold made busy again before the waiter ran.
            if (g_open.PendingCount != 0) run.Mark("the waiter ran with holds out again");
        });
        testbench::ProcessorWork pair(HoldOnce);
        testbench::ProcessorWork release(Leave);
        pair.Queue(0);
        release.Queue(1);
        {
            Worker first("holder-1", [] {
                HoldOnce();
                HoldOnce();
            });
            Worker second("holder-2", [] { HoldOnce(); });
        }
        testbench::DrainProcessors();
        if (!run.Check(Signalled(), "IdleEvent signalled once every hold is back")) {
            NdisSetEvent(&g_open.IdleEvent);  // lets the waiter go, so that the run can end
        }
    }
    run.CheckEq(g_open.PendingCount, 0, "PendingCount once every hold is back");

    // The close: two holds given back on a thread and a processor while the closer waits; when
    // its wait ends the closer may free the record, so nobody may touch it again.
    Enter();
    Enter();
    {
        Worker last("last-request", [] { Leave(); });
        testbench::ProcessorWork completion(Leave);
        completion.Queue(run.Choose(2));
        NdisWaitEvent(&g_open.IdleEvent, 0);
        // The leave that set the event has not returned yet: from here it must not touch the record.
        if (g_gate.leaving.load() != 0) run.Mark("the closer ran before the last leave returned");
        std::memcpy(g_gate.freedImage, &g_open, sizeof g_open);
        g_gate.freed = true;
        last.Join();
        testbench::DrainProcessors();
    }
    WatchGate(run);
    g_gate.freed = false;
}

}  // namespace

GateRoutines DriverGate() { return {PendingEnter, PendingLeave}; }

Scenario GateScenario(GateRoutines gate) {
    Scenario scenario;
    scenario.name = "pending-gate";
    scenario.bench.adapter.reset();  // the gate needs the driver (its locks), no adapter
    scenario.tuning.expectedSteps = 85;
    scenario.marks = {"an enter and a leave overlapped", "the waiter ran with holds out again",
                      "the closer ran before the last leave returned"};
    scenario.body = [gate](Run& run) {
        g_gate.gate = gate;
        Gate(run);
    };
    return scenario;
}

}  // namespace vesk::races

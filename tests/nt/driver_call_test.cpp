// DriverCallScope: what a call into driver code must leave as it found it.
#include "nt/core/driver_call.hpp"

#include "support.hpp"

#include <ntddk.h>

namespace {

using vesk::nt::DriverCallScope;
using vesk::nt::verifier::Capture;
using vesk::nt::testing::ResetThread;
using vesk::nt::testing::Rules;

// Runs small driver routines inside a DriverCallScope and compares the rules it reports with those
// listed in a table. The lock is at namespace scope because the routines are captureless lambdas,
// which is what lets them be plain function pointers. One row leaves it held, so the test
// initialises it again for every row.
KSPIN_LOCK queueLock;

struct Row {
    const char* name;
    bool enteredWithCancelLock;  // as the I/O manager calls a cancel routine
    void (*routine)();
    // Expected reports in the order they are raised; empty for a well-behaved routine.
    std::vector<std::string> rules;
};

const Row kRows[] = {
    {"routine that leaves everything as it was",
     false,
     [] {
         KIRQL old;
         KeAcquireSpinLock(&queueLock, &old);
         KeReleaseSpinLock(&queueLock, old);
     },
     {}},
    {"routine that returns holding a lock",
     false,
     [] {
         KIRQL old;
         KeAcquireSpinLock(&queueLock, &old);
         KeLowerIrql(old);  // the level is back; the lock is not
     },
     {"irql.lowered-holding-lock", "lock.held-on-return"}},
    {"routine that returns at a raised IRQL",
     false,
     [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
     },
     {"irql.changed-across-call"}},
    {"routine that returns holding the cancel lock",
     false,
     [] {
         KIRQL old;
         IoAcquireCancelSpinLock(&old);
         KeLowerIrql(old);
     },
     {"irql.lowered-holding-lock", "lock.held-on-return"}},
    {"cancel routine that releases the cancel lock to its CancelIrql",
     true,
     [] {
         KeAcquireSpinLockAtDpcLevel(&queueLock);
         // Releases to DISPATCH_LEVEL because `queueLock` is still held; the release after it then
         // drops to PASSIVE_LEVEL, where the cancel lock was first taken.
         IoReleaseCancelSpinLock(DISPATCH_LEVEL);
         KeReleaseSpinLock(&queueLock, PASSIVE_LEVEL);
     },
     {}},
    {"cancel routine that keeps the cancel lock", true, [] {}, {"lock.held-on-return"}},
};

TEST(DriverCallScope, ReportsWhatTheRoutineLeftBehind) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        KeInitializeSpinLock(&queueLock);
        Capture capture;
        KIRQL cancelIrql = PASSIVE_LEVEL;
        if (row.enteredWithCancelLock) {
            // Taken before the scope opens, so the held lock and DISPATCH_LEVEL belong to the
            // entry state.
            IoAcquireCancelSpinLock(&cancelIrql);
        }
        {
            // The inner block ends the scope before the reports are read below.
            DriverCallScope scope("routine");
            row.routine();
        }
        EXPECT_EQ(Rules(capture), row.rules);
        // Some rows end with a lock held or the IRQL raised, which would spoil the next row.
        ResetThread();
    }
}

}  // namespace

// The verifier's spin-lock rules, each seen to fire on a small faulty routine, and the legal
// patterns seen to pass.
#include "nt/core/lock_tracker.hpp"
#include "nt/core/lock_uses.hpp"

#include "support.hpp"

#include <ntddk.h>

namespace {

using vesk::nt::verifier::Capture;
using vesk::nt::testing::ResetThread;
using vesk::nt::testing::Rules;
namespace locks = vesk::nt::locks;

KSPIN_LOCK lockA;
KSPIN_LOCK lockB;
LIST_ENTRY list;
LIST_ENTRY entry;

struct Row {
    const char* name;
    void (*routine)();
    std::vector<std::string> rules;  // exactly what the routine must break, in order
};

// Every routine starts at PASSIVE_LEVEL with both locks initialised and holding nothing.
const Row kFaultyRoutines[] = {
    {"acquire above DISPATCH_LEVEL",
     [] {
         KIRQL old, ignored;
         KeRaiseIrql(HIGH_LEVEL, &old);
         KeAcquireSpinLock(&lockA, &ignored);
         // Releases to the level the acquire was made at, so the row expects the acquire alone to
         // be reported.
         KeReleaseSpinLock(&lockA, HIGH_LEVEL);
         KeLowerIrql(old);
     },
     {"lock.acquire-above-dispatch"}},
    {"at-DPC acquire at PASSIVE_LEVEL",
     [] {
         KeAcquireSpinLockAtDpcLevel(&lockA);
         KeReleaseSpinLockFromDpcLevel(&lockA);
     },
     {"lock.dpc-acquire-below-dispatch"}},
    {"release of a lock never taken", [] { KeReleaseSpinLock(&lockA, PASSIVE_LEVEL); },
     {"lock.release-not-held"}},
    {"release from DPC level of a lock never taken",
     [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeReleaseSpinLockFromDpcLevel(&lockA);
         KeLowerIrql(old);
     },
     {"lock.release-not-held"}},
    {"cancel lock released without being held", [] { IoReleaseCancelSpinLock(PASSIVE_LEVEL); },
     {"lock.release-not-held"}},
    {"release to a higher IRQL",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         KeReleaseSpinLock(&lockA, HIGH_LEVEL);
     },
     {"lock.release-raises-irql"}},
    {"driver lock released to PASSIVE_LEVEL under the cancel lock",
     [] {
         KIRQL cancelIrql;
         IoAcquireCancelSpinLock(&cancelIrql);
         KeAcquireSpinLockAtDpcLevel(&lockA);
         KeReleaseSpinLock(&lockA, cancelIrql);
         IoReleaseCancelSpinLock(cancelIrql);
     },
     {"lock.release-below-dispatch-while-held"}},
    {"cancel lock released to PASSIVE_LEVEL under a driver lock",
     [] {
         KIRQL cancelIrql;
         IoAcquireCancelSpinLock(&cancelIrql);
         KeAcquireSpinLockAtDpcLevel(&lockA);
         IoReleaseCancelSpinLock(cancelIrql);
         KeReleaseSpinLock(&lockA, cancelIrql);
     },
     {"lock.release-below-dispatch-while-held"}},
    {"recursive acquire",
     [] {
         KIRQL old, inner;
         KeAcquireSpinLock(&lockA, &old);
         KeAcquireSpinLock(&lockA, &inner);
         KeReleaseSpinLock(&lockA, old);
     },
     {"lock.recursion"}},
    {"recursive cancel lock",
     [] {
         KIRQL old, inner;
         IoAcquireCancelSpinLock(&old);
         IoAcquireCancelSpinLock(&inner);
         IoReleaseCancelSpinLock(old);
     },
     {"lock.recursion"}},
    {"two driver locks at once",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         KeAcquireSpinLockAtDpcLevel(&lockB);
         KeReleaseSpinLockFromDpcLevel(&lockB);
         KeReleaseSpinLock(&lockA, old);
     },
     {"lock.two-driver-locks"}},
    {"interlocked list call under another driver lock",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         ExInterlockedRemoveHeadList(&list, &lockB);
         KeReleaseSpinLock(&lockA, old);
     },
     {"lock.two-driver-locks"}},
    {"cancel lock and a driver lock taken in both orders",
     [] {
         KIRQL cancelIrql, old;
         IoAcquireCancelSpinLock(&cancelIrql);
         KeAcquireSpinLockAtDpcLevel(&lockA);
         KeReleaseSpinLockFromDpcLevel(&lockA);
         IoReleaseCancelSpinLock(cancelIrql);

         KeAcquireSpinLock(&lockA, &old);
         IoAcquireCancelSpinLock(&cancelIrql);
         IoReleaseCancelSpinLock(cancelIrql);
         KeReleaseSpinLock(&lockA, old);
     },
     {"lock.order-cycle"}},
    {"two driver locks taken in both orders",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         KeAcquireSpinLockAtDpcLevel(&lockB);
         KeReleaseSpinLockFromDpcLevel(&lockB);
         KeReleaseSpinLock(&lockA, old);
         KeAcquireSpinLock(&lockB, &old);
         KeAcquireSpinLockAtDpcLevel(&lockA);
         KeReleaseSpinLockFromDpcLevel(&lockA);
         KeReleaseSpinLock(&lockB, old);
     },
     {"lock.two-driver-locks", "lock.two-driver-locks", "lock.order-cycle"}},
    {"driver lock held across a call that forbids it",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         locks::ExpectNoDriverLockHeld("IoCompleteRequest");
         KeReleaseSpinLock(&lockA, old);
     },
     {"lock.held-across-call"}},
    {"IRQL lowered below DISPATCH_LEVEL with a lock held",
     [] {
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         KeLowerIrql(PASSIVE_LEVEL);
         KeReleaseSpinLock(&lockA, PASSIVE_LEVEL);
     },
     {"irql.lowered-holding-lock"}},
    {"lock given to a list routine, then acquired",
     [] {
         ExInterlockedInsertTailList(&list, &entry, &lockA);
         KIRQL old;
         KeAcquireSpinLock(&lockA, &old);
         KeReleaseSpinLock(&lockA, old);
         ExInterlockedRemoveHeadList(&list, &lockA);  // reported once, at the first use the other way
     },
     {"lock.used-both-ways"}},
    {"lock acquired at DPC level, then given to a list routine",
     [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         KeAcquireSpinLockAtDpcLevel(&lockA);
         KeReleaseSpinLockFromDpcLevel(&lockA);
         KeLowerIrql(old);
         ExInterlockedInsertHeadList(&list, &entry, &lockA);
         ExInterlockedRemoveHeadList(&list, &lockA);
     },
     {"lock.used-both-ways"}},
    {"lock at an unusable address",
     [] {
         KIRQL old;
         KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(nullptr), &old);
         KeLowerIrql(old);
     },
     {"lock.bad-address"}},
};

class LockRules : public ::testing::Test {
protected:
    // Also called between table rows. Initialising a lock again drops its recorded order as well
    // as its state.
    void SetUp() override {
        KeInitializeSpinLock(&lockA);
        KeInitializeSpinLock(&lockB);
        InitializeListHead(&list);
    }
    void TearDown() override { ResetThread(); }
};

TEST_F(LockRules, EachFaultyRoutineBreaksExactlyItsRules) {
    for (const Row& row : kFaultyRoutines) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> rules;
        {
            Capture capture;
            row.routine();
            // Read while the capture is alive. Its scope closes before ResetThread, so the
            // clean-up cannot add to the row's list.
            rules = Rules(capture);
        }
        EXPECT_EQ(rules, row.rules);
        ResetThread();
        SetUp();
    }
}

TEST_F(LockRules, CancelRoutinePatternIsLegal) {
    // As the I/O manager calls a cancel routine: the cancel lock taken at PASSIVE_LEVEL, its old
    // IRQL kept as CancelIrql; the routine takes its queue lock at DPC level, releases the cancel
    // lock at the current IRQL and the queue lock with CancelIrql.
    Capture capture;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    EXPECT_TRUE(locks::CancelLockHeld());
    KeAcquireSpinLockAtDpcLevel(&lockA);
    // Both locks are held here, yet the count is 1: the cancel lock is tracked apart from driver
    // locks.
    EXPECT_EQ(locks::HeldDriverLocks(), 1u);
    IoReleaseCancelSpinLock(KeGetCurrentIrql());
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The last release restores PASSIVE_LEVEL, the level saved by the first acquire.
    KeReleaseSpinLock(&lockA, cancelIrql);

    EXPECT_EQ(capture.Count(), 0u) << (capture.Count() ? capture.Violations()[0].detail : "");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(locks::HeldDriverLocks(), 0u);
    EXPECT_FALSE(locks::CancelLockHeld());
}

TEST_F(LockRules, OrderIsForgottenWhenTheLockIsInitialisedAgain) {
    Capture capture;
    KIRQL old, cancelIrql;
    // Teaches the order lockA, then cancel lock; the second half takes them the other way round,
    // which without the new initialisation would be an order cycle.
    KeAcquireSpinLock(&lockA, &old);
    IoAcquireCancelSpinLock(&cancelIrql);
    IoReleaseCancelSpinLock(cancelIrql);
    KeReleaseSpinLock(&lockA, old);

    // The same memory now holds a different lock: its history starts afresh.
    KeInitializeSpinLock(&lockA);
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLockAtDpcLevel(&lockA);
    KeReleaseSpinLockFromDpcLevel(&lockA);
    IoReleaseCancelSpinLock(cancelIrql);
    EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(LockRules, ALockUsedOneWayUntilItIsInitialisedOrFreedMayThenBeUsedTheOther) {
    Capture capture;
    KIRQL old;
    ExInterlockedInsertTailList(&list, &entry, &lockA);
    ExInterlockedRemoveHeadList(&list, &lockA);
    KeAcquireSpinLock(&lockB, &old);
    KeReleaseSpinLock(&lockB, old);
    // The same memory now holds a different lock.
    KeInitializeSpinLock(&lockA);
    KeAcquireSpinLock(&lockA, &old);
    KeReleaseSpinLock(&lockA, old);

    // A lock in a block that is freed (the pool forgets the uses of the block's range): its
    // address may then hold a lock used the other way, uninitialised but zero, as a free lock is.
    KSPIN_LOCK block[4] = {};
    ExInterlockedInsertTailList(&list, &entry, &block[2]);
    ExInterlockedRemoveHeadList(&list, &block[2]);
    locks::ForgetUsesInRange(block, sizeof block);
    KeAcquireSpinLock(&block[2], &old);
    KeReleaseSpinLock(&block[2], old);
    EXPECT_EQ(capture.Count(), 0u) << (capture.Count() ? capture.Violations()[0].detail : "");
}

TEST_F(LockRules, NoDriverLockHeldPassesWithOnlyTheCancelLock) {
    Capture capture;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    locks::ExpectNoDriverLockHeld("IoCompleteRequest");
    IoReleaseCancelSpinLock(cancelIrql);
    EXPECT_EQ(capture.Count(), 0u);
}

}  // namespace

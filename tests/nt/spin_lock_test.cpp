// Spin locks: real mutual exclusion between threads, and the IRQL they raise to and restore.
#include "nt/core/lock_tracker.hpp"

#include "support.hpp"

#include <ntddk.h>

#include <vector>

namespace {

using vesk::nt::verifier::Capture;
namespace locks = vesk::nt::locks;
namespace sched = vesk::nt::sched;

TEST(SpinLock, AcquireRaisesToDispatchAndReleaseRestoresTheCallersLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(lock, 0u);

    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u);  // the lock lives in its word
    EXPECT_EQ(locks::HeldDriverLocks(), 1u);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(locks::HeldDriverLocks(), 0u);

    // Taken at DISPATCH_LEVEL, a lock hands back DISPATCH_LEVEL.
    KIRQL passive;
    KeRaiseIrql(DISPATCH_LEVEL, &passive);
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(passive);
}

TEST(SpinLock, ExcludesEveryOtherThreadWhileHeld) {
    // Plain fields changed only under the lock: a lost update or an overlap shows in the count
    // and the flag, and ThreadSanitizer sees any missing ordering.
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    bool inside = false;
    int overlaps = 0;

    Capture capture;  // any rule broken on any thread shows up here
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(sched::Spawn("spinner", [&] {
            for (int i = 0; i < kRounds; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                if (inside) {
                    ++overlaps;
                }
                inside = true;
                ++counter;
                inside = false;
                KeReleaseSpinLock(&lock, old);
            }
        }));
    }
    for (std::thread& thread : threads) {
        sched::Join(thread);
    }
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(capture.Count(), 0u);
    EXPECT_EQ(lock, 0u);
}

}  // namespace

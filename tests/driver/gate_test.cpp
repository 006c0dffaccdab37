// The pending gate on a record of the test's own, in a machine with the driver loaded (its
// DriverEntry readies the locks the gate uses).
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <atomic>
#include <memory>
#include <thread>

#include "driver/support.hpp"
#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

// A record with its gate as a new handle's is: no holds, IdleEvent set.
std::unique_ptr<OPEN_CONTEXT> IdleRecord() {
    auto open = std::make_unique<OPEN_CONTEXT>();
    open->PendingCount = 0;
    NdisInitializeEvent(&open->IdleEvent);
    NdisSetEvent(&open->IdleEvent);
    return open;
}

bool Signalled(OPEN_CONTEXT& open) { return KeReadStateEvent(&open.IdleEvent.Event) != 0; }

TEST(PendingGate, StaysBusyUntilTheLastHoldIsGivenBack) {
    testbench::Bench bench;
    auto open = IdleRecord();

    PendingEnter(open.get());
    PendingEnter(open.get());
    PendingLeave(open.get());
    EXPECT_EQ(open->PendingCount, 1);
    EXPECT_FALSE(Signalled(*open));
    EXPECT_FALSE(NdisWaitEvent(&open->IdleEvent, 1)) << "a waiter must not pass a busy gate";

    PendingLeave(open.get());
    EXPECT_EQ(open->PendingCount, 0);
    EXPECT_TRUE(Signalled(*open));
    EXPECT_TRUE(NdisWaitEvent(&open->IdleEvent, 0));

    // Idle again, the next enter makes it busy again.
    PendingEnter(open.get());
    EXPECT_FALSE(Signalled(*open));
    PendingLeave(open.get());
    EXPECT_TRUE(Signalled(*open));
}

TEST(PendingGate, ConcurrentEntersAndLeavesNeverShowIdleWhileAHoldIsOutstanding) {
    testbench::Bench bench;
    auto open = IdleRecord();
    constexpr int kRounds = 20000;
    std::atomic<int> signalledWhileHeld{0};
    auto body = [&] {
        for (int round = 0; round < kRounds; ++round) {
            PendingEnter(open.get());
            // This thread holds the gate: no leave of the other may have set the event.
            if (Signalled(*open)) signalledWhileHeld.fetch_add(1, std::memory_order_relaxed);
            PendingLeave(open.get());
        }
    };
    std::thread first = nt::sched::Spawn("gate-a", body);
    std::thread second = nt::sched::Spawn("gate-b", body);
    nt::sched::Join(first);
    nt::sched::Join(second);

    EXPECT_EQ(signalledWhileHeld.load(), 0);
    EXPECT_EQ(open->PendingCount, 0);
    EXPECT_TRUE(Signalled(*open)) << "the last leave must leave the gate idle";
}

}  // namespace
}  // namespace vesk::driver_test

// Events: notification and synchronization semantics, waits that block and are woken from
// another thread, time-outs, and a waiter that frees the event as soon as it wakes.
#include "nt/core/pool.hpp"

#include "support.hpp"

#include <ntddk.h>

namespace {

using vesk::nt::verifier::Capture;
using vesk::nt::testing::ResetThread;
using vesk::nt::testing::Rules;
using vesk::nt::testing::WaitObserver;
namespace sched = vesk::nt::sched;

constexpr ULONG kEventTag = vesk::nt::testing::PoolTag("Evts");

LARGE_INTEGER Ticks(LONGLONG value) {
    LARGE_INTEGER ticks;
    ticks.QuadPart = value;
    return ticks;
}

TEST(Event, SignalledEventSatisfiesAWaitAtOnce) {
    // A notification event stays signalled for every waiter; a synchronization event lets one
    // wait through and clears itself.
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, TRUE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    EXPECT_EQ(sizeof(KEVENT), sizeof(void*) == 4 ? 16u : 24u);

    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);

    EXPECT_EQ(KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
    LARGE_INTEGER poll = Ticks(0);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);

    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeResetEvent(&notification), 0);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&notification);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(Event, NotificationSetWakesEveryWaiterFromAnotherThread) {
    WaitObserver observer;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS statuses[3] = {-1, -1, -1};
    std::vector<std::thread> waiters;
    for (NTSTATUS& status : statuses) {
        waiters.push_back(sched::Spawn("waiter", [&event, &status] {
            status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }));
    }
    observer.AwaitWaiters(3);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (std::thread& waiter : waiters) {
        sched::Join(waiter);
    }
    for (NTSTATUS status : statuses) {
        EXPECT_EQ(status, STATUS_WAIT_0);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST(Event, SynchronizationSetWakesOneWaiterAndKeepsNothingSignalled) {
    WaitObserver observer;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(sched::Spawn("waiter", [&] {
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            ++woken;
        }));
    }
    observer.AwaitWaiters(2);
    const int wakesBefore = observer.Wakes();
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(observer.Wakes() - wakesBefore, 1);  // one wait block satisfied
    EXPECT_EQ(KeReadStateEvent(&event), 0);        // the signal went to that waiter
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (std::thread& waiter : waiters) {
        sched::Join(waiter);
    }
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Event, WaiterMayFreeTheEventAsSoonAsItWakes) {
    // The setter must not touch the event once a waiter can run: the waiter frees it at once.
    // ThreadSanitizer reports a setter that does, whichever thread gets there first (nothing
    // orders its late access before the free); AddressSanitizer does when the waiter wins.
    WaitObserver observer;
    for (int round = 0; round < 200; ++round) {
        auto* event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kEventTag));
        ASSERT_NE(event, nullptr);
        KeInitializeEvent(event, round % 2 ? SynchronizationEvent : NotificationEvent, FALSE);
        std::thread waiter = sched::Spawn("waiter", [event] {
            KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
            ExFreePool(event);
        });
        observer.AwaitWaiters(1);
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        sched::Join(waiter);
    }
    EXPECT_EQ(vesk::nt::pool::OutstandingBlocks(kEventTag), 0u);
}

TEST(Event, TimedWaitGivesUpAndLeavesNoWaitBehind) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER oneMillisecond = Ticks(-10'000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &oneMillisecond), STATUS_TIMEOUT);
    LARGE_INTEGER past = Ticks(1);  // an absolute time long gone
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    // A wait block left on the event would take this signal.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &oneMillisecond), STATUS_WAIT_0);
}

TEST(Event, WaitingAtDispatchLevelIsAViolationUnlessItOnlyPolls) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Capture capture;
    LARGE_INTEGER poll = Ticks(0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
    EXPECT_TRUE(Rules(capture).empty());
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(Rules(capture), std::vector<std::string>{"irql.wait-at-dispatch"});
    KeLowerIrql(old);
}

TEST(Event, UninitialisedEventIsReported) {
    KEVENT event{};
    Capture capture;
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Rules(capture), (std::vector<std::string>{"event.not-initialised", "event.not-initialised"}));
    ResetThread();
}

}  // namespace

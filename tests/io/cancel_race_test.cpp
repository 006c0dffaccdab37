// Cancellation racing a completion path of a cancel-safe queue, under the seeded scheduler over
// many seeds: every read is completed exactly once, by one side or the other, and nothing is
// reported. The IRP is freed at its completion even while a cancel routine runs, as on NT, so a
// path that completed a read whose routine had already been taken would be caught here.
#include <gtest/gtest.h>

#include <atomic>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/processors.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/seeded_scheduler.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;

std::atomic<int> g_routineCalls{0};
bool g_receiveLeftIt = false;  // the receive path found the read with its routine already taken
// Parked reads, linked through Tail.Overlay.ListEntry; whoever removes a read under the lock owns
// it, and only the cancel routine removes a read whose routine was taken by a cancel.
KSPIN_LOCK g_queueLock;
LIST_ENTRY g_queue;

VOID NTAPI CancelParkedRead(PDEVICE_OBJECT, PIRP irp) {
    g_routineCalls.fetch_add(1);
    const KIRQL cancelIrql = irp->CancelIrql;
    KeAcquireSpinLockAtDpcLevel(&g_queueLock);
    IoReleaseCancelSpinLock(KeGetCurrentIrql());
    bool found = false;
    for (PLIST_ENTRY link = g_queue.Flink; link != &g_queue; link = link->Flink) {
        if (link == &irp->Tail.Overlay.ListEntry) {
            RemoveEntryList(link);
            found = true;
            break;
        }
    }
    KeReleaseSpinLock(&g_queueLock, cancelIrql);
    // A read whose routine was taken is left on the queue for the routine: it is still there.
    EXPECT_TRUE(found);
    if (found) {
        EXPECT_TRUE(ReadBooleanNoFence(&irp->Cancel));
        CompleteIrp(irp, STATUS_CANCELLED);
    }
}

NTSTATUS ParkRead(PIRP irp) {
    KIRQL old;
    KeAcquireSpinLock(&g_queueLock, &old);
    IoMarkIrpPending(irp);
    InsertTailList(&g_queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, &CancelParkedRead);
    KeReleaseSpinLock(&g_queueLock, old);
    return STATUS_PENDING;
}

// The other side, on a processor, as a receive path: takes the oldest read, with its cancel
// routine, and completes it.
void TakeAndComplete(nt::Dpc&) {
    KeAcquireSpinLockAtDpcLevel(&g_queueLock);
    PIRP irp = nullptr;
    if (!IsListEmpty(&g_queue)) {
        PIRP oldest = CONTAINING_RECORD(g_queue.Flink, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(oldest, nullptr) != nullptr) {
            RemoveEntryList(&oldest->Tail.Overlay.ListEntry);
            irp = oldest;
        } else {
            g_receiveLeftIt = true;  // a cancel routine has started and completes it
        }
    }
    KeReleaseSpinLockFromDpcLevel(&g_queueLock);
    if (irp != nullptr) CompleteIrp(irp, STATUS_SUCCESS, 1);
}

TEST(CancelRace, ACancelledReadRacingItsCompletionEndsOnceWhoeverWinsForEverySeed) {
    bool sawCancelled = false;
    bool sawCompleted = false;
    bool sawOverlap = false;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        g_routineCalls = 0;
        g_receiveLeftIt = false;
        client::IoStatus result;
        {
            nt::sched::SeededRun run({.seed = seed, .switchProbability = 0.5});
            nt::Machine machine{nt::MachineOptions{}};
            KeInitializeSpinLock(&g_queueLock);
            InitializeListHead(&g_queue);
            DriverSetup setup = BasicDriver();
            setup.dispatch[IRP_MJ_READ] = [](PDEVICE_OBJECT, PIRP irp) { return ParkRead(irp); };
            TestDriver driver(setup);
            const auto handle = client::CreateFile(kDevicePath, Identity::User);
            ASSERT_TRUE(handle.Ok());
            char buffer[4];
            client::Overlapped read;
            ASSERT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer), read), STATUS_PENDING);

            nt::Dpc receive;
            receive.routine = &TakeAndComplete;
            nt::processors::Queue(0, receive);
            EXPECT_EQ(client::CancelIo(handle.Value()), STATUS_SUCCESS);
            result = read.Wait();
            nt::processors::Drain();
            EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
        }
        EXPECT_LE(g_routineCalls.load(), 1);
        if (result.status == STATUS_CANCELLED) {
            EXPECT_EQ(g_routineCalls.load(), 1);
            sawCancelled = true;
            // The receive path came while the routine was under way and left the read to it.
            sawOverlap = sawOverlap || g_receiveLeftIt;
        } else {
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.information, 1u);
            EXPECT_FALSE(g_receiveLeftIt);
            EXPECT_EQ(g_routineCalls.load(), 0) << "the receive path took the routine with the read";
            sawCompleted = true;
        }
    }
    // The sweep reached both orders; otherwise it proved nothing about the race.
    EXPECT_TRUE(sawCancelled);
    EXPECT_TRUE(sawCompleted);
    EXPECT_TRUE(sawOverlap);
}

}  // namespace
}  // namespace vesk::iotest

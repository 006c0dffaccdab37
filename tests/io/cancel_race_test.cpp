// Cancellation racing a completion path, under the seeded scheduler over many seeds: every read
// is completed exactly once, by one side or the other, and nothing is reported.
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
// Parked reads, linked through Tail.Overlay.ListEntry; whoever removes a read under the lock owns it.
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
    // Whoever completed the read, the IRP is still there until this routine returns.
    EXPECT_TRUE(ReadBooleanNoFence(&irp->Cancel));
    if (found) CompleteIrp(irp, STATUS_CANCELLED);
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

// The other side, on a processor, as a receive path: takes the oldest read and completes it.
void TakeAndComplete(nt::Dpc&) {
    KeAcquireSpinLockAtDpcLevel(&g_queueLock);
    PIRP irp = nullptr;
    if (!IsListEmpty(&g_queue))
        irp = CONTAINING_RECORD(RemoveHeadList(&g_queue), IRP, Tail.Overlay.ListEntry);
    KeReleaseSpinLockFromDpcLevel(&g_queueLock);
    if (irp == nullptr) return;  // the cancel routine took it
    // A cancel routine may have started already; it finds the queue without this read.
    IoSetCancelRoutine(irp, nullptr);
    CompleteIrp(irp, STATUS_SUCCESS, 1);
}

TEST(CancelRace, ACancelledReadRacingItsCompletionEndsOnceWhoeverWinsForEverySeed) {
    bool sawCancelled = false;
    bool sawCompleted = false;
    bool sawOverlap = false;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        g_routineCalls = 0;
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
        } else {
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            EXPECT_EQ(result.information, 1u);
            sawCompleted = true;
            // The routine started but the receive path had the read: it touched a completed IRP
            // that the I/O manager kept alive for it.
            sawOverlap = sawOverlap || g_routineCalls.load() == 1;
        }
    }
    // The sweep reached both orders; otherwise it proved nothing about the race.
    EXPECT_TRUE(sawCancelled);
    EXPECT_TRUE(sawCompleted);
    EXPECT_TRUE(sawOverlap);
}

}  // namespace
}  // namespace vesk::iotest

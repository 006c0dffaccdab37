// Cancellation: the cancel routine runs at most once, at DISPATCH_LEVEL with the cancel spin lock
// held and CancelIrql set; as on NT, an IRP completed while the routine runs is freed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/processors.hpp"
#include "nt/io/irp.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;

// What the cancel routine saw; one test at a time.
struct CancelSeen {
    std::atomic<int> calls{0};
    KIRQL irql = PASSIVE_LEVEL;
    KIRQL cancelIrql = HIGH_LEVEL;
    bool cancelLockHeld = false;
    BOOLEAN cancelFlag = FALSE;
};
CancelSeen g_seen;

// Notes what it sees and releases the cancel spin lock; the test completes the IRP afterwards.
VOID NTAPI NoteAndRelease(PDEVICE_OBJECT, PIRP irp) {
    g_seen.irql = KeGetCurrentIrql();
    g_seen.cancelIrql = irp->CancelIrql;
    g_seen.cancelLockHeld = vesk::nt::locks::CancelLockHeld();
    g_seen.cancelFlag = irp->Cancel;
    g_seen.calls.fetch_add(1);
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// Completes the cancelled IRP itself.
VOID NTAPI CompleteCancelled(PDEVICE_OBJECT, PIRP irp) {
    g_seen.calls.fetch_add(1);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteIrp(irp, STATUS_CANCELLED);
}

class Cancellation : public ::testing::Test {
protected:
    Cancellation() {
        g_seen.calls = 0;
        setup_ = BasicDriver();
        setup_.dispatch[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, routine_);
            reads_.Add(irp);
            return STATUS_PENDING;
        };
    }

    // Opens the test driver and parks one read with `routine` as its cancel routine.
    void ParkRead(PDRIVER_CANCEL routine) {
        routine_ = routine;
        driver_.emplace(setup_);
        const auto opened = client::CreateFile(kDevicePath, Identity::User);
        ASSERT_TRUE(opened.Ok());
        handle_ = opened.Value();
        ASSERT_EQ(client::ReadFile(handle_, buffer_, sizeof(buffer_), read_), STATUS_PENDING);
        irp_ = reads_.Take();
    }

    void Close() {
        EXPECT_EQ(client::CloseHandle(handle_), STATUS_SUCCESS);
        driver_.reset();
    }

    nt::Machine machine_{nt::MachineOptions{}};
    DriverSetup setup_;
    Parking reads_;
    PDRIVER_CANCEL routine_ = nullptr;
    std::optional<TestDriver> driver_;
    client::Handle handle_;
    char buffer_[16];
    client::Overlapped read_;
    PIRP irp_ = nullptr;
};

TEST_F(Cancellation, TheRoutineRunsOnceAtDispatchLevelWithTheLevelToReturnTo) {
    // CancelIrql is the level of whoever called IoCancelIrp: a client thread or a processor.
    struct Row {
        const char* name;
        bool fromProcessor;
        KIRQL expectCancelIrql;
    };
    for (const Row& row :
         {Row{"from a client thread", false, PASSIVE_LEVEL}, Row{"from a processor", true, DISPATCH_LEVEL}}) {
        SCOPED_TRACE(row.name);
        g_seen.calls = 0;
        ParkRead(&NoteAndRelease);
        BOOLEAN cancelled = FALSE;
        if (row.fromProcessor) {
            struct Call {
                nt::Dpc dpc;
                PIRP irp;
                BOOLEAN* result;
            } call{{}, irp_, &cancelled};
            call.dpc.routine = [](nt::Dpc& dpc) {
                auto& self = reinterpret_cast<Call&>(dpc);
                *self.result = IoCancelIrp(self.irp);
            };
            nt::processors::RunAndWait(0, call.dpc);
        } else {
            cancelled = IoCancelIrp(irp_);
        }
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(g_seen.calls.load(), 1);
        EXPECT_EQ(g_seen.irql, DISPATCH_LEVEL);
        EXPECT_TRUE(g_seen.cancelLockHeld);
        EXPECT_EQ(g_seen.cancelIrql, row.expectCancelIrql);
        EXPECT_TRUE(g_seen.cancelFlag);

        // The routine was taken: a second cancellation finds none and calls nothing.
        EXPECT_FALSE(IoCancelIrp(irp_));
        EXPECT_EQ(g_seen.calls.load(), 1);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        CompleteIrp(irp_, STATUS_CANCELLED);
        EXPECT_EQ(read_.Wait().status, STATUS_CANCELLED);
        Close();
    }
}

TEST_F(Cancellation, CancellationsRacingFromTwoThreadsCallTheRoutineOnce) {
    ParkRead(&NoteAndRelease);
    std::atomic<int> taken{0};
    Signal go;
    {
        ClientThread first([&] {
            go.Wait();
            taken += IoCancelIrp(irp_);
        });
        ClientThread second([&] {
            go.Wait();
            taken += IoCancelIrp(irp_);
        });
        go.Set();
    }
    EXPECT_EQ(g_seen.calls.load(), 1);
    EXPECT_EQ(taken.load(), 1) << "exactly one IoCancelIrp found the routine";
    CompleteIrp(irp_, STATUS_CANCELLED);
    EXPECT_EQ(read_.Wait().status, STATUS_CANCELLED);
    Close();
}

TEST_F(Cancellation, CancelIoOnAHandleCancelsItsPendingRead) {
    ParkRead(&CompleteCancelled);
    EXPECT_EQ(client::CancelIo(handle_), STATUS_SUCCESS);
    EXPECT_EQ(g_seen.calls.load(), 1);
    const client::IoStatus result = read_.Wait();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.information, 0u);
    Close();
}

// For the next test: a completion on a processor that signals once it has completed.
struct CompleteAndSignal {
    nt::Dpc dpc;  // first: the routine gets it back
    PIRP irp;
    Signal completed;
};
CompleteAndSignal* g_elsewhere;
client::Overlapped* g_request;
bool g_finishedWhileRoutineRan;
nt::io::IrpState g_stateSeen;

// Lets another path complete the IRP while it runs, then looks at the record, not at the IRP.
VOID NTAPI LookAfterCompletion(PDEVICE_OBJECT, PIRP irp) {
    const KIRQL cancelIrql = irp->CancelIrql;  // the IRP is not the routine's to read once completed
    g_elsewhere->irp = irp;
    g_elsewhere->dpc.routine = [](nt::Dpc& dpc) {
        auto& self = reinterpret_cast<CompleteAndSignal&>(dpc);
        CompleteIrp(self.irp, STATUS_SUCCESS, 2);
        self.completed.Set();
    };
    nt::processors::Queue(1, g_elsewhere->dpc);
    g_elsewhere->completed.Wait();
    // Completed and freed at once: the request has finished, and the body is poisoned.
    g_finishedWhileRoutineRan = g_request->Done();
    g_stateSeen = nt::io::RecordOf(irp).header.state.load();
    IoReleaseCancelSpinLock(cancelIrql);
}

TEST_F(Cancellation, AnIrpCompletedWhileItsCancelRoutineRunsIsFreedBeforeTheRoutineReturns) {
    CompleteAndSignal elsewhere;
    g_elsewhere = &elsewhere;
    g_request = &read_;
    g_finishedWhileRoutineRan = false;
    g_stateSeen = nt::io::IrpState::Active;
    ParkRead(&LookAfterCompletion);

    EXPECT_TRUE(IoCancelIrp(irp_));
    EXPECT_TRUE(g_finishedWhileRoutineRan);
    EXPECT_TRUE(g_stateSeen == nt::io::IrpState::Released || g_stateSeen == nt::io::IrpState::Free)
        << "state " << static_cast<int>(g_stateSeen);
    const client::IoStatus result = read_.Wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 2u);
    Close();
}

}  // namespace
}  // namespace vesk::iotest

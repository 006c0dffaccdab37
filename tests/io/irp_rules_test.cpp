// The verifier's IRP rules, each seen to fire on a small faulty dispatch routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/irp.hpp"
#include "nt/io/requests.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vesk::iotest {
namespace {

using client::Identity;

// Small dispatch routines, most of them with one deliberate mistake, are installed in a driver and
// triggered by a client request, while a verifier capture collects what is reported. A test passes
// when the expected rule fires and no other one does, so a routine must be correct in everything
// except its one fault. The later tests cover IRPs that are already freed, either after a finished
// read or because another processor completed them while their dispatch routine was still running.
// Builds with AddressSanitizer expect a touch of such an IRP to stop the process, so those cases
// are death tests there, while other builds expect a report.
class IrpRules : public ::testing::Test {
protected:
    nt::Machine machine_{nt::MachineOptions{}};
};

// Serves as a non-null routine to set on an IRP. If a cancellation path does call it, the test
// fails.
VOID NTAPI NeverCalled(PDEVICE_OBJECT, PIRP) { ADD_FAILURE() << "a cancel routine ran"; }

// Global so that a lambda without captures can use it. The test initializes it before the first
// row runs.
KSPIN_LOCK g_driverLock;

TEST_F(IrpRules, EachFaultyDispatchRoutineIsReportedUnderItsRule) {
    enum class Request { Read, Control };
    struct Row {
        const char* name;
        Request request;
        Dispatch routine;
        const char* rule;
    };
    Parking leftOver;  // IRPs a faulty routine neither completed nor pended
    const Row rows[] = {
        {"completed twice", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             CompleteIrp(irp, STATUS_SUCCESS);
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             return STATUS_SUCCESS;
         },
         "irp.double-completion"},
        {"completed with STATUS_PENDING", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             CompleteIrp(irp, STATUS_PENDING);
             return STATUS_PENDING;
         },
         "irp.completed-with-pending-status"},
        {"completed with its cancel routine still set", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoSetCancelRoutine(irp, &NeverCalled);
             return CompleteIrp(irp, STATUS_SUCCESS);
         },
         "irp.completed-with-cancel-routine"},
#if !defined(__SANITIZE_ADDRESS__)
        // With AddressSanitizer the write stops the run (a death test below).
        {"wrote the IRP after completing it", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             CompleteIrp(irp, STATUS_SUCCESS);
             irp->IoStatus.Information = 7;
             return STATUS_SUCCESS;
         },
         "irp.used-after-completion"},
#endif
        {"returned STATUS_PENDING without IoMarkIrpPending", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             CompleteIrp(irp, STATUS_SUCCESS);
             return STATUS_PENDING;
         },
         "irp.pending-not-marked"},
        // The mark is read from the stack location: at completion for an IRP completed before
        // the return, at the return for one still pending.
        {"returned STATUS_PENDING without IoMarkIrpPending, the IRP still pending", Request::Read,
         [&](PDEVICE_OBJECT, PIRP irp) {
             leftOver.Add(irp);
             return STATUS_PENDING;
         },
         "irp.pending-not-marked"},
        {"marked pending and returned another status", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return CompleteIrp(irp, STATUS_SUCCESS);
         },
         "irp.marked-pending-returned-other"},
        {"marked pending and returned success, the IRP still pending", Request::Read,
         [&](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             leftOver.Add(irp);
             return STATUS_SUCCESS;
         },
         "irp.marked-pending-returned-other"},
        {"returned a status other than the one it completed with", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             CompleteIrp(irp, STATUS_SUCCESS);
             return STATUS_UNSUCCESSFUL;
         },
         "irp.status-mismatch"},
        {"returned without completing or pending", Request::Read,
         [&](PDEVICE_OBJECT, PIRP irp) {
             leftOver.Add(irp);
             return STATUS_SUCCESS;
         },
         "irp.returned-without-completing"},
        {"returned at another IRQL", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             CompleteIrp(irp, STATUS_SUCCESS);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             return STATUS_SUCCESS;
         },
         "irql.changed-across-call"},
        {"completed while holding a spin lock", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             KIRQL old;
             KeAcquireSpinLock(&g_driverLock, &old);
             CompleteIrp(irp, STATUS_SUCCESS);
             KeReleaseSpinLock(&g_driverLock, old);
             return STATUS_SUCCESS;
         },
         "lock.held-across-call"},
        {"completed above DISPATCH_LEVEL", Request::Read,
         [](PDEVICE_OBJECT, PIRP irp) {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);
             CompleteIrp(irp, STATUS_SUCCESS);
             KeLowerIrql(old);
             return STATUS_SUCCESS;
         },
         "irql.too-high"},
        {"claimed more Information than the output buffer holds", Request::Control,
         [](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS, 9); },
         "irp.information-overflow"},
    };
    KeInitializeSpinLock(&g_driverLock);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriverSetup setup = BasicDriver();
        setup.dispatch[IRP_MJ_READ] = row.routine;
        setup.dispatch[IRP_MJ_DEVICE_CONTROL] = row.routine;
        TestDriver driver(setup);
        const auto handle = client::CreateFile(kDevicePath, Identity::User);
        ASSERT_TRUE(handle.Ok());

        char buffer[8] = {};
        client::Overlapped request;
        {
            nt::verifier::Capture capture;
            if (row.request == Request::Read) {
                (void)client::ReadFile(handle.Value(), buffer, sizeof(buffer), request);
            } else {
                (void)client::DeviceIoControl(handle.Value(),
                                              CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                                              0, buffer, sizeof(buffer), request);
            }
            if (leftOver.Count() != 0) CompleteIrp(leftOver.Take(), STATUS_SUCCESS);
            (void)request.Wait();
            ASSERT_TRUE(capture.Saw(row.rule));
            for (const auto& violation : capture.Violations()) {
                EXPECT_EQ(violation.rule, row.rule) << violation.detail;
            }
        }
        EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
    }
}

// A driver whose reads park, a user's handle on its device, and one read parked there for the
// test to finish.
DriverSetup ParkingReads(Parking& reads) {
    DriverSetup setup = BasicDriver();
    setup.dispatch[IRP_MJ_READ] = reads.Park();
    return setup;
}

struct OneParkedRead {
    Parking reads;
    TestDriver driver{ParkingReads(reads)};
    client::Result<client::Handle> handle = client::CreateFile(kDevicePath, Identity::User);
    char buffer[8] = {};
    client::Overlapped read;

    // Issues the read and takes it from the driver; nullptr when the open or the read failed.
    PIRP Park() {
        if (!handle.Ok() || client::ReadFile(handle.Value(), buffer, sizeof(buffer), read) != STATUS_PENDING) {
            return nullptr;
        }
        return reads.Take();
    }
};

TEST_F(IrpRules, AFreedIrpIsReportedWhenTheDriverStillUsesIt) {
    OneParkedRead parked;
    PIRP stale = parked.Park();
    ASSERT_NE(stale, nullptr);
    CompleteIrp(stale, STATUS_SUCCESS);
    ASSERT_EQ(parked.read.Wait().status, STATUS_SUCCESS);

    {
        nt::verifier::Capture capture;
        // The calls on it are reported; IoMarkIrpPending and IoSetCancelRoutine are plain writes
        // (macros), which AddressSanitizer or the freed body's fill shows.
        IoCompleteRequest(stale, IO_NO_INCREMENT);
        EXPECT_FALSE(IoCancelIrp(stale));
        EXPECT_EQ(capture.Count(), 2u);
        for (const auto& violation : capture.Violations())
            EXPECT_EQ(violation.rule, "irp.used-after-completion");
    }
    EXPECT_EQ(client::CloseHandle(parked.handle.Value()), STATUS_SUCCESS);
}

TEST_F(IrpRules, CompletionMovesTheCurrentStackLocationPastTheIrpsOneLocation) {
    OneParkedRead parked;
    PIRP irp = parked.Park();
    ASSERT_NE(irp, nullptr);
    nt::io::IrpRecord& record = nt::io::RecordOf(irp);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), &record.stack);
    // Held, as a canceller holds it for a moment, so that the completed IRP can still be looked at.
    ASSERT_TRUE(nt::io::TryHold(record));
    CompleteIrp(irp, STATUS_SUCCESS);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), &record.stack + 1);
    EXPECT_EQ(irp->StackCount, 1);
    EXPECT_EQ(irp->CurrentLocation, 2);
    // What lies there is no stack location: reading it is reading past the IRP.
    const auto* guard = reinterpret_cast<const unsigned char*>(&record.stack + 1);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_NE(__asan_region_is_poisoned(const_cast<unsigned char*>(guard), sizeof(IO_STACK_LOCATION)), nullptr);
#else
    EXPECT_TRUE(std::all_of(guard, guard + sizeof(IO_STACK_LOCATION),
                            [](unsigned char b) { return b == nt::io::kFreedIrpByte; }));
#endif
    nt::io::Release(record);
    EXPECT_EQ(parked.read.Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(client::CloseHandle(parked.handle.Value()), STATUS_SUCCESS);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(IrpRules, AFreedIrpIsPoisonedSoThatReadingItStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OneParkedRead parked;
    PIRP stale = parked.Park();
    ASSERT_NE(stale, nullptr);
    CompleteIrp(stale, STATUS_SUCCESS);
    ASSERT_EQ(parked.read.Wait().status, STATUS_SUCCESS);

    EXPECT_DEATH((void)*static_cast<volatile NTSTATUS*>(&stale->IoStatus.Status), "use-after-poison");
    EXPECT_EQ(client::CloseHandle(parked.handle.Value()), STATUS_SUCCESS);
}
#endif


// NT may free an IRP completed on another processor while the dispatch routine that pended it is
// still running. The routine below completes its read on processor 1 and waits until the requester
// has seen the completion, as a routine that loses the race would find it.
Dispatch CompleteElsewhereThenReturn(client::Overlapped& request, bool marks, NTSTATUS completes,
                                     NTSTATUS returns, std::function<void(PIRP)> afterwards = {}) {
    // The request is held by reference, so it must outlive the driver and be the same Overlapped
    // that is passed to ReadFile; with another one the wait inside would not see this read finish.
    // The other parameters are copied because they are gone when the routine is called.
    return [&request, marks, completes, returns, afterwards](PDEVICE_OBJECT, PIRP irp) {
        // The mark has to come before the completion is handed to the other processor, since the
        // IRP may be freed from then on.
        if (marks) IoMarkIrpPending(irp);
        CompleteOnProcessor(irp, completes, 0, 1);
        // Waits inside the dispatch routine, which makes the lost race certain instead of a matter
        // of timing. It relies on the request being able to finish before this routine returns.
        EXPECT_EQ(request.Wait().status, completes);
        // An empty function means that the routine leaves the IRP alone; calling one would throw.
        if (afterwards) afterwards(irp);
        return returns;
    };
}

TEST_F(IrpRules, AnIrpCompletedElsewhereIsFreedBeforeItsDispatchRoutineReturnsAndTheReturnIsStillChecked) {
    struct Row {
        const char* name;
        bool marks;
        NTSTATUS completes;
        NTSTATUS returns;
        const char* rule;  // null: nothing to report
    };
    const Row rows[] = {
        {"marked and returned STATUS_PENDING", true, STATUS_SUCCESS, STATUS_PENDING, nullptr},
        {"not marked, returned what it completed with", false, STATUS_CANCELLED, STATUS_CANCELLED, nullptr},
        {"returned STATUS_PENDING without marking", false, STATUS_SUCCESS, STATUS_PENDING,
         "irp.pending-not-marked"},
        {"marked and returned another status", true, STATUS_SUCCESS, STATUS_SUCCESS,
         "irp.marked-pending-returned-other"},
        {"returned another status than it completed with", false, STATUS_SUCCESS, STATUS_UNSUCCESSFUL,
         "irp.status-mismatch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the driver, whose dispatch routine refers to it.
        client::Overlapped read;
        DriverSetup setup = BasicDriver();
        setup.dispatch[IRP_MJ_READ] = CompleteElsewhereThenReturn(read, row.marks, row.completes, row.returns);
        TestDriver driver(setup);
        const auto handle = client::CreateFile(kDevicePath, Identity::User);
        ASSERT_TRUE(handle.Ok());
        char buffer[8];
        {
            nt::verifier::Capture capture;
            // The client gets the routine's return value here, even where it differs from the
            // completion: the last row returns STATUS_UNSUCCESSFUL while the request itself ends
            // with STATUS_SUCCESS.
            EXPECT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer), read), row.returns);
            if (row.rule == nullptr) {
                EXPECT_EQ(capture.Count(), 0u);
            } else {
                EXPECT_TRUE(capture.Saw(row.rule));
                // Exactly one report: the early completion on processor 1 must not count as a
                // violation of its own.
                EXPECT_EQ(capture.Count(), 1u);
            }
        }
        // No wait is needed, because the dispatch routine already waited for this request before
        // it returned.
        EXPECT_EQ(read.Result().status, row.completes);
        EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(IrpRules, ADispatchRoutineReadingItsIrpAfterACompletionElsewhereStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto readsTheIrp = [](PIRP irp) { (void)*static_cast<volatile NTSTATUS*>(&irp->IoStatus.Status); };
    const auto writesTheIrp = [](PIRP irp) { irp->IoStatus.Information = 7; };
    // Two lambdas have two different types, so both are wrapped explicitly to give the list one
    // element type.
    for (const std::function<void(PIRP)>& late : {std::function<void(PIRP)>(readsTheIrp),
                                                  std::function<void(PIRP)>(writesTheIrp)}) {
        // The whole scenario is built inside the statement so that the driver, the request and the
        // processor's completion belong to the process that dies. The parent has nothing to close
        // afterwards.
        EXPECT_DEATH(
            {
                client::Overlapped read;
                DriverSetup setup = BasicDriver();
                setup.dispatch[IRP_MJ_READ] =
                    CompleteElsewhereThenReturn(read, true, STATUS_SUCCESS, STATUS_PENDING, late);
                TestDriver driver(setup);
                const auto handle = client::CreateFile(kDevicePath, Identity::User);
                char buffer[8];
                (void)client::ReadFile(handle.Value(), buffer, sizeof(buffer), read);
            },
            "use-after-poison");
    }
}
#else
TEST_F(IrpRules, ADispatchRoutineWritingItsIrpAfterACompletionElsewhereIsReported) {
    client::Overlapped read;
    DriverSetup setup = BasicDriver();
    // Without AddressSanitizer only the write is tested, since a plain read leaves no change in
    // memory to find. The routine marks the IRP and returns STATUS_PENDING, so the late write is
    // its one fault.
    setup.dispatch[IRP_MJ_READ] = CompleteElsewhereThenReturn(read, true, STATUS_SUCCESS, STATUS_PENDING,
                                                              [](PIRP irp) { irp->IoStatus.Information = 7; });
    TestDriver driver(setup);
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    char buffer[8];
    {
        nt::verifier::Capture capture;
        EXPECT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer), read), STATUS_PENDING);
        // The report has to arrive while the capture is still open, so the write is found by the
        // time ReadFile has returned and not at some later teardown.
        EXPECT_TRUE(capture.Saw("irp.used-after-completion"));
        EXPECT_EQ(capture.Count(), 1u);
    }
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
}
#endif

}  // namespace
}  // namespace vesk::iotest

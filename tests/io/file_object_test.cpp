// Opening, duplicating and closing: what reaches the driver, in which order, and from where.
#include <gtest/gtest.h>

#include <optional>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/requests.hpp"

namespace vesk::iotest {
namespace {

using client::Handle;
using client::Identity;

// Client calls run against a driver whose dispatch routines either complete an IRP at once or park
// it, and the tests compare the calls the driver recorded with the order expected. Parking lets a
// test hold an IRP, close handles around it and choose when, and on which thread, it completes.
// Closes may run on another thread, so tests that complete a parked read after the last handle is
// closed call WaitForCloses before they look at the results. The teardown test builds its own
// machine instead of using the fixture, because the machine's end is what it examines.
class FileObjects : public ::testing::Test {
protected:
    nt::Machine machine_{nt::MachineOptions{}};
};

TEST_F(FileObjects, AHandleExistsOnlyWhenTheCreateSucceededWhenEverItCompletes) {
    // The open's result is the status the create IRP completed with, not what its dispatch
    // routine returned (STATUS_PENDING for the late rows).
    struct Row {
        const char* name;
        bool completesLater;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"completed in dispatch, success", false, STATUS_SUCCESS},
        {"completed in dispatch, failure", false, STATUS_INSUFFICIENT_RESOURCES},
        {"completed later on a processor, success", true, STATUS_SUCCESS},
        {"completed later on a processor, failure", true, STATUS_UNSUCCESSFUL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parking creates;
        DriverSetup setup = BasicDriver();
        // The parking object is declared before the driver because the routine from Park() goes on
        // using it for as long as the driver is loaded.
        setup.dispatch[IRP_MJ_CREATE] = row.completesLater ? creates.Park() : CompleteWith(row.status);
        TestDriver driver(setup);

        // Empty until the caller thread stores its result, so has_value() below also shows that
        // the open came back.
        std::optional<client::Result<Handle>> opened;
        Signal returned;
        // An open blocks until its create completes. On the test's own thread the late rows would
        // hang, since that same thread has to complete the IRP.
        ClientThread caller([&] {
            opened.emplace(client::CreateFile(kDevicePath, Identity::User));
            returned.Set();
        });
        if (row.completesLater) {
            PIRP create = creates.Take();
            EXPECT_FALSE(returned.IsSet()) << "the open returned before its create completed";
            CompleteOnProcessor(create, row.status);
        }
        // The join orders the thread's write to opened before the reads below, which take no lock.
        caller.Join();

        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->Status(), row.status);
        if (NT_SUCCESS(row.status)) {
            ASSERT_TRUE(opened->Value());
            EXPECT_EQ(client::CloseHandle(opened->Value()), STATUS_SUCCESS);
            EXPECT_EQ(driver.Calls().Entries(), (std::vector<std::string>{"create", "cleanup", "close"}));
        } else {
            // The file object went away unseen: no cleanup, no close.
            EXPECT_EQ(driver.Calls().Entries(), (std::vector<std::string>{"create"}));
        }
        // The counts must be zero for failed opens as well, which shows that the unseen file
        // object was really released.
        const nt::io::Census left = nt::io::Outstanding();
        EXPECT_EQ(left.files, 0u);
        EXPECT_EQ(left.handles, 0u);
        EXPECT_EQ(left.irps, 0u);
    }
}

TEST_F(FileObjects, DuplicatesShareOneCleanupAndTheCloseWaitsForTheLastIrp) {
    int context = 0;  // what FsContext holds for the file object
    std::vector<void*> seenContexts;
    Parking reads;
    DriverSetup setup = BasicDriver();
    setup.dispatch[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        // FsContext belongs to the driver and is set once here. Cleanup and close must find the
        // same pointer, which shows that both handles lead to one file object.
        IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = &context;
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    auto noteContext = [&](NTSTATUS status) {
        // The status is captured by copy because the parameter is gone once noteContext returns;
        // seenContexts outlives the driver and is captured by reference.
        return [&, status](PDEVICE_OBJECT, PIRP irp) {
            seenContexts.push_back(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
            return CompleteIrp(irp, status);
        };
    };
    setup.dispatch[IRP_MJ_CLEANUP] = noteContext(STATUS_SUCCESS);
    setup.dispatch[IRP_MJ_CLOSE] = noteContext(STATUS_SUCCESS);
    setup.dispatch[IRP_MJ_READ] = reads.Park();
    TestDriver driver(setup);

    const auto first = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(first.Ok());
    const auto second = client::DuplicateHandle(first.Value());
    ASSERT_TRUE(second.Ok());
    EXPECT_NE(first.Value(), second.Value());

    char buffer[16];
    client::Overlapped read;
    // The read goes through the duplicate, but it holds the shared file object, so it outlasts
    // both handles.
    EXPECT_EQ(client::ReadFile(second.Value(), buffer, sizeof(buffer), read), STATUS_PENDING);
    PIRP parked = reads.Take();

    EXPECT_EQ(client::CloseHandle(first.Value()), STATUS_SUCCESS);
    EXPECT_EQ(driver.Calls().Count("cleanup"), 0u) << "another handle is still open";
    EXPECT_EQ(client::CloseHandle(second.Value()), STATUS_SUCCESS);
    EXPECT_EQ(driver.Calls().Count("cleanup"), 1u);
    EXPECT_EQ(driver.Calls().Count("close"), 0u) << "the read still holds the file object";

    // This drops the last hold on the file object. Both handles are closed already, so the close
    // can now be sent.
    CompleteIrp(parked, STATUS_SUCCESS, 3);
    EXPECT_EQ(read.Wait().information, 3u);
    // The read may finish before the close has run, so comparing the entries without this wait
    // could miss "close".
    nt::io::WaitForCloses();
    EXPECT_EQ(driver.Calls().Entries(), (std::vector<std::string>{"create", "read", "cleanup", "close"}));
    // Two entries, one from cleanup and one from close: neither was sent twice although two
    // handles were closed.
    EXPECT_EQ(seenContexts, (std::vector<void*>{&context, &context}));
}

TEST_F(FileObjects, TheCloseComesFromAPassiveThreadWhenTheLastIrpCompletesOnAProcessor) {
    Parking reads;
    // Both variables start with values the test rejects, HIGH_LEVEL and processor 0, so a close
    // routine that did not run cannot pass for a correct one.
    KIRQL closeIrql = HIGH_LEVEL;
    int closeProcessor = 0;
    DriverSetup setup = BasicDriver();
    setup.dispatch[IRP_MJ_READ] = reads.Park();
    setup.dispatch[IRP_MJ_CLOSE] = [&](PDEVICE_OBJECT, PIRP irp) {
        closeIrql = KeGetCurrentIrql();
        closeProcessor = nt::CurrentProcessor();
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    TestDriver driver(setup);

    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    char buffer[16];
    client::Overlapped read;
    EXPECT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer), read), STATUS_PENDING);
    PIRP parked = reads.Take();
    // The handle goes first, so the parked read is what still holds the file object and its
    // completion is what triggers the close.
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);

    // Completes with zero bytes on processor 1. Sending the close directly from there would run it
    // at a raised IRQL on a processor thread.
    CompleteOnProcessor(parked, STATUS_CANCELLED, 0, 1);
    driver.Calls().WaitFor("close");
    EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
    // The close routine writes the two locals from another thread, so they are read only after the
    // closes have finished.
    nt::io::WaitForCloses();
    EXPECT_EQ(closeIrql, PASSIVE_LEVEL);
    // Outside a processor thread CurrentProcessor() gives -1.
    EXPECT_EQ(closeProcessor, -1) << "the close ran on a processor thread";
}

TEST_F(FileObjects, CallsOnAHandleThatIsNotOpenFailWithInvalidHandle) {
    TestDriver driver(BasicDriver());
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    ASSERT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);

    char buffer[4];
    // The Handle object keeps its old value after the close, so these calls pass a handle that was
    // once valid and not an empty one.
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_INVALID_HANDLE);
    EXPECT_EQ(client::DuplicateHandle(handle.Value()).Status(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer)).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(client::CancelIo(handle.Value()), STATUS_INVALID_HANDLE);
    // The three entries come from the open and the first close; the failed calls added nothing.
    EXPECT_EQ(driver.Calls().Entries(), (std::vector<std::string>{"create", "cleanup", "close"}));
}

TEST(FileObjectTeardown, WhatIsLeftOpenIsReportedWhenTheMachineGoesAndItsWaiterReleased) {
    // The capture, the buffer and the request are declared outside the block because teardown
    // still reports violations and completes the read after the block's other locals are gone.
    nt::verifier::Capture capture;
    char buffer[8];
    client::Overlapped read;
    {
        nt::Machine machine{nt::MachineOptions{}};
        Parking reads;
        DriverSetup setup = BasicDriver();
        setup.dispatch[IRP_MJ_READ] = reads.Park();
        TestDriver driver(setup);
        const auto handle = client::CreateFile(kDevicePath, Identity::User);
        ASSERT_TRUE(handle.Ok());
        ASSERT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer), read), STATUS_PENDING);
        (void)reads.Take();
    }
    // One handle and one unfinished read are enough to trip the whole list: the handle keeps the
    // file object, and with it the device and driver, while the read leaves its IRP and MDL.
    for (const char* rule : {"teardown.handles", "teardown.files", "teardown.irps", "teardown.mdls",
                             "teardown.devices", "teardown.drivers"}) {
        EXPECT_TRUE(capture.Saw(rule)) << rule;
    }
    // Result() is used instead of Wait() because the machine is gone by now: the read must already
    // have been finished by the teardown.
    EXPECT_EQ(read.Result().status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace vesk::iotest

// Loading and unloading drivers, and the dispatch entries a driver leaves alone.
#include "nt/io/loader.hpp"

#include <gtest/gtest.h>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/requests.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;

// Fails the test if it is ever called, which shows that bad load options are refused before the
// entry routine runs. It returns success so that its own status can't pass for the refusal the
// test expects.
NTSTATUS NTAPI MustNotRun(PDRIVER_OBJECT, PUNICODE_STRING) {
    ADD_FAILURE() << "DriverEntry ran";
    return STATUS_SUCCESS;
}

// Hands back IoCreateDevice's own status, so a load that succeeds with this entry has certainly
// made the device. It sets no unload routine and keeps no pointer to the device.
NTSTATUS NTAPI MakeOneDevice(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\left");
    PDEVICE_OBJECT device;
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

class Loader : public ::testing::Test {
protected:
    // Each test gets its own machine, built before the test body and destroyed after the body's
    // locals, so a TestDriver in a test is gone before its machine.
    nt::Machine machine_{nt::MachineOptions{}};
};

TEST_F(Loader, EntriesTheDriverDidNotSetCompleteWithInvalidDeviceRequestWithoutReachingIt) {
    TestDriver driver(BasicDriver());  // create, cleanup and close only
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FLUSH_BUFFERS}) {
        // The default entry has no name to compare with, so the entries are compared with each
        // other. The statuses checked below then show what that shared entry does.
        EXPECT_EQ(driver.Object()->MajorFunction[major],
                  driver.Object()->MajorFunction[IRP_MJ_FLUSH_BUFFERS]);
    }
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    char buffer[8];
    EXPECT_EQ(client::ReadFile(handle.Value(), buffer, sizeof(buffer)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client::WriteFile(handle.Value(), buffer, sizeof(buffer)).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // FILE_ANY_ACCESS demands no particular right of the handle, so the status comes from the
    // dispatch entry and not from an access check.
    EXPECT_EQ(client::DeviceIoControl(handle.Value(), CTL_CODE(0x8000, 0, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                      buffer, sizeof(buffer), buffer, sizeof(buffer))
                  .status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
    // The whole log is compared in order. A read, write or control request that reached the driver
    // would add a fourth entry and fail here.
    EXPECT_EQ(driver.Calls().Entries(), (std::vector<std::string>{"create", "cleanup", "close"}));
}

TEST_F(Loader, DriverEntryGetsTheServiceKeyAndItsFailureIsTheLoadsResult) {
    TestDriver loaded(BasicDriver());
    ASSERT_EQ(loaded.LoadStatus(), STATUS_SUCCESS);
    EXPECT_EQ(loaded.RegistryPath(), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vesk");
    // Unloading now leaves the final driver count to speak for the refused load alone.
    EXPECT_EQ(loaded.Unload(), STATUS_SUCCESS);

    DriverSetup failing = BasicDriver();
    failing.devices.clear();
    failing.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    TestDriver refused(failing);
    EXPECT_EQ(refused.LoadStatus(), STATUS_INSUFFICIENT_RESOURCES);
    // A failed entry routine leaves nothing behind: no driver object to look at and none in the
    // count.
    EXPECT_EQ(refused.Object(), nullptr);
    EXPECT_EQ(nt::io::Outstanding().drivers, 0u);
}

TEST_F(Loader, BadLoadOptionsAreRefused) {
    EXPECT_EQ(nt::io::LoadDriver({.entry = nullptr}).Status(), STATUS_INVALID_PARAMETER);
    const PDRIVER_INITIALIZE entry = &MustNotRun;
    EXPECT_EQ(nt::io::LoadDriver({.entry = entry, .serviceKey = u"Services\\vesk"}).Status(),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nt::io::LoadDriver({.entry = entry, .serviceKey = u"\\Registry\\"}).Status(),
              STATUS_INVALID_PARAMETER);
}

TEST_F(Loader, UnloadWaitsUntilNoFileObjectIsOpenAndThenCallsDriverUnload) {
    TestDriver driver(BasicDriver());
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    // An open handle makes the unload fail at once instead of blocking. The driver's routine is
    // not called and its device stays, so the same unload can be tried again after the close.
    EXPECT_EQ(driver.Unload(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(driver.Calls().Count("unload"), 0u);
    EXPECT_EQ(nt::io::Outstanding().devices, 1u);

    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
    EXPECT_EQ(driver.Unload(), STATUS_SUCCESS);
    EXPECT_EQ(driver.Calls().Count("unload"), 1u);
    const nt::io::Census left = nt::io::Outstanding();
    EXPECT_EQ(left.devices, 0u);
    EXPECT_EQ(left.drivers, 0u);
    // The device's name goes with the device, so a later open finds nothing at that path.
    EXPECT_EQ(client::CreateFile(kDevicePath, Identity::User).Status(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(LoaderTeardown, ADriverNeverUnloadedAndItsDeviceAreReportedWhenTheMachineGoes) {
    // The capture is declared outside the inner block because the reports are made while the
    // machine is destroyed, and it must still be listening then.
    nt::verifier::Capture capture;
    {
        nt::Machine machine{nt::MachineOptions{}};
        ASSERT_TRUE(nt::io::LoadDriver({.entry = &MakeOneDevice}).Ok());
    }
    EXPECT_TRUE(capture.Saw("teardown.devices"));
    EXPECT_TRUE(capture.Saw("teardown.drivers"));
    // One report for the device and one for the driver, and no other.
    EXPECT_EQ(capture.Count(), 2u);
}

}  // namespace
}  // namespace vesk::iotest

// Devices: the namespace, the driver's device list, extensions, access rules and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/requests.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;

// Tests describe a driver in a DriverSetup, load it by constructing a TestDriver, and then look at
// it from two sides: the driver and device objects themselves, and the status a client open gets
// back. The fixture's machine is built before a test body runs and destroyed after it, so the
// local TestDriver lives entirely inside it. State that a dispatch lambda captures by reference is
// declared ahead of the driver, which may still call the lambda while it goes away. Where loading
// fails, the tests use the census of outstanding objects to see what the failed entry left.
class Devices : public ::testing::Test {
protected:
    nt::Machine machine_{nt::MachineOptions{}};
};

// Fields other than the name keep the DeviceSetup defaults, so a test changes just the one it is
// about, as with extensionSize below.
DeviceSetup Named(std::u16string name) {
    DeviceSetup device;
    device.name = std::move(name);
    return device;
}

TEST_F(Devices, NewDevicesAreLinkedToTheirDriverWithZeroedExtensionsAndReadyAfterEntry) {
    DriverSetup setup = BasicDriver();
    setup.devices = {Named(u"\\Device\\first"), Named(u"\\Device\\second")};
    // The enlarged extension goes to the second device, which is the list head checked at the end.
    setup.devices[1].extensionSize = 300;
    TestDriver driver(setup);
    ASSERT_EQ(driver.LoadStatus(), STATUS_SUCCESS);

    // The newest device heads the list.
    PDEVICE_OBJECT head = driver.Object()->DeviceObject;
    // Fatal on mismatch, because the lines below dereference head.
    ASSERT_EQ(head, driver.Device(1));
    EXPECT_EQ(head->NextDevice, driver.Device(0));
    // The null link proves that exactly two devices are on the list, and it is also what ends the
    // loop below.
    EXPECT_EQ(head->NextDevice->NextDevice, nullptr);
    for (PDEVICE_OBJECT device = head; device != nullptr; device = device->NextDevice) {
        EXPECT_EQ(device->DriverObject, driver.Object());
        EXPECT_EQ(device->DeviceType, ULONG{FILE_DEVICE_UNKNOWN});
        EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u);
        EXPECT_NE(device->Flags & DO_DIRECT_IO, 0u);
    }
    const auto* extension = static_cast<const unsigned char*>(head->DeviceExtension);
    ASSERT_NE(extension, nullptr);
    // Both sides are copied into vectors of 300 bytes, so one comparison covers the whole
    // extension up to its last byte.
    EXPECT_EQ(std::vector<unsigned char>(extension, extension + 300), std::vector<unsigned char>(300, 0));
}

TEST_F(Devices, ANameAlreadyInUseFailsWithACollisionWhateverItsCase) {
    DriverSetup setup = BasicDriver();
    // The two names differ in case alone, so a case-sensitive lookup would let both devices in and
    // the load would succeed.
    setup.devices = {Named(u"\\Device\\Twin"), Named(u"\\DEVICE\\twin")};
    TestDriver driver(setup);
    EXPECT_EQ(driver.LoadStatus(), STATUS_OBJECT_NAME_COLLISION);
    // The first device is still linked and still counts: the failed entry left it behind.
    const nt::io::Census left = nt::io::Outstanding();
    EXPECT_EQ(left.devices, 1u);
    EXPECT_EQ(left.drivers, 0u);
    // The driver no longer counts but its device does, so the test deletes the device by hand.
    // Left in place, it would still exist when the fixture's machine is torn down, which the
    // verifier reports as teardown.devices.
    IoDeleteDevice(driver.Device(0));
    EXPECT_EQ(nt::io::Outstanding().devices, 0u);
}

TEST_F(Devices, OpensAreCheckedAgainstTheAccessRuleBeforeTheDriverSeesThem) {
    // Who the rule of each device admits; a refused open never reaches the create routine. As on
    // NT, the rule judges an open of a name below the device only when the device has
    // FILE_DEVICE_SECURE_OPEN; without it such an open reaches the driver whoever asks.
    constexpr std::u16string_view kBelow = u"\\Device\\iotest\\x";
    struct Row {
        const char* name;
        const char16_t* sddl;  // nullptr: plain IoCreateDevice
        ULONG characteristics;
        std::u16string_view path;
        bool user, administrator, system;
    };
    const Row rows[] = {
        {"plain device", nullptr, 0, kDevicePath, true, true, true},
        {"system and administrators", SDDL_DEVOBJ_SYS_ALL_ADM_ALL, 0, kDevicePath, false, true, true},
        {"system only", u"D:P(A;;GA;;;SY)", 0, kDevicePath, false, false, true},
        {"everyone", u"D:P(A;;GA;;;WD)", 0, kDevicePath, true, true, true},
        {"a name below a device without secure open", SDDL_DEVOBJ_SYS_ALL_ADM_ALL, 0, kBelow, true, true,
         true},
        {"a name below a device with secure open", SDDL_DEVOBJ_SYS_ALL_ADM_ALL, FILE_DEVICE_SECURE_OPEN,
         kBelow, false, true, true},
        {"the device itself with secure open", u"D:P(A;;GA;;;SY)", FILE_DEVICE_SECURE_OPEN, kDevicePath,
         false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriverSetup setup = BasicDriver();
        setup.devices[0].sddl = row.sddl;
        setup.devices[0].characteristics = row.characteristics;
        TestDriver driver(setup);
        ASSERT_EQ(driver.LoadStatus(), STATUS_SUCCESS);
        EXPECT_EQ(driver.Device()->Characteristics, row.characteristics);
        std::size_t admitted = 0;
        for (auto [who, expect] :
             {std::pair{Identity::User, row.user}, std::pair{Identity::Administrator, row.administrator},
              std::pair{Identity::System, row.system}}) {
            SCOPED_TRACE(nt::io::IdentityName(who));
            const auto opened = client::CreateFile(row.path, who);
            EXPECT_EQ(opened.Status(), expect ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
            if (opened.Ok()) {
                ++admitted;
                EXPECT_EQ(client::CloseHandle(opened.Value()), STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(driver.Calls().Count("create"), admitted);
    }
}

TEST_F(Devices, AnExclusiveDeviceHasOneFileObjectAtATime) {
    DriverSetup setup = BasicDriver();
    setup.devices[0].exclusive = true;
    TestDriver driver(setup);
    const auto first = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(first.Ok());
    // The same identity was admitted a moment ago, so this refusal comes from the open file object
    // and not from the access rule.
    EXPECT_EQ(client::CreateFile(kDevicePath, Identity::User).Status(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(client::CloseHandle(first.Value()), STATUS_SUCCESS);
    // Succeeds only because the first handle was closed: exclusivity ends with the file object and
    // does not outlast it.
    const auto again = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(client::CloseHandle(again.Value()), STATUS_SUCCESS);
}

TEST_F(Devices, AMalformedAccessRuleFailsTheDeviceWithInvalidParameter) {
    DriverSetup setup = BasicDriver();
    // The closing parenthesis of the access entry is left out; the rule is otherwise the "system
    // only" one that loads in the test above.
    setup.devices[0].sddl = u"D:P(A;;GA;;;SY";
    TestDriver driver(setup);
    EXPECT_EQ(driver.LoadStatus(), STATUS_INVALID_PARAMETER);
    // Unlike the name collision, this failure leaves no device behind, so there is nothing to
    // delete here.
    EXPECT_EQ(nt::io::Outstanding().devices, 0u);
}

TEST_F(Devices, PathsFindTheDeviceByNameAndPassWhatFollowsAsTheFileName) {
    std::u16string fileName = u"unset";
    DriverSetup setup = BasicDriver();
    setup.dispatch[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        const UNICODE_STRING& name = IoGetCurrentIrpStackLocation(irp)->FileObject->FileName;
        fileName.assign(name.Buffer, name.Length / sizeof(WCHAR));
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    TestDriver driver(setup);
    std::u16string longest(kDevicePath);
    longest += u'\\';
    longest.resize(32767, u'n');
    const std::u16string tooLong = longest + u'n';
    struct Row {
        const char* name;
        std::u16string_view path;
        NTSTATUS expect;
        std::u16string_view expectFileName;
    };
    const Row rows[] = {
        {"the device itself", u"\\Device\\iotest", STATUS_SUCCESS, u""},
        {"another case", u"\\DEVICE\\IoTest", STATUS_SUCCESS, u""},
        {"with a file name", u"\\Device\\iotest\\sub\\file", STATUS_SUCCESS, u"\\sub\\file"},
        {"a longer name is another device", u"\\Device\\iotestx", STATUS_OBJECT_NAME_NOT_FOUND, u"unset"},
        {"an unknown device", u"\\Device\\nothing", STATUS_OBJECT_NAME_NOT_FOUND, u"unset"},
        {"not absolute", u"Device\\iotest", STATUS_OBJECT_NAME_INVALID, u"unset"},
        // A name is a counted string: 32,767 characters at most.
        {"the longest name", longest, STATUS_SUCCESS,
         std::u16string_view(longest).substr(kDevicePath.size())},
        {"one character longer", tooLong, STATUS_OBJECT_NAME_INVALID, u"unset"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fileName = u"unset";
        const auto opened = client::CreateFile(row.path, Identity::User);
        EXPECT_EQ(opened.Status(), row.expect);
        // Compared whole, shown by length and start: a name may be 32,767 characters long.
        EXPECT_TRUE(fileName == row.expectFileName)
            << fileName.size() << " characters, starting \""
            << std::string(fileName.begin(), fileName.begin() + std::min<std::size_t>(fileName.size(), 24))
            << "\"";
        if (opened.Ok()) {
            EXPECT_EQ(client::CloseHandle(opened.Value()), STATUS_SUCCESS);
        }
    }
}

TEST_F(Devices, DeletingADeviceWithAFileObjectOpenIsReportedAndLeavesItInPlace) {
    TestDriver driver(BasicDriver());
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    {
        // IoDeleteDevice returns nothing, so the refusal can be seen only through the verifier.
        // The capture covers the deletion alone; the close below runs outside it.
        nt::verifier::Capture capture;
        IoDeleteDevice(driver.Device());
        EXPECT_TRUE(capture.Saw("device.deleted-while-open"));
    }
    // The device must still head the driver's list, because the open handle refers to it and the
    // close that follows still has to reach the driver.
    EXPECT_EQ(driver.Object()->DeviceObject, driver.Device());
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::iotest

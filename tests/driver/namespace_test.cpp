// Who may open what: the device admits only the system and administrators, and that covers every
// name below it, which the driver refuses whoever asks.
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <string_view>

#include "driver/support.hpp"
#include "ndis/control.hpp"
#include "testbench/bench.hpp"

namespace vesk::driver_test {
namespace {

using client::Identity;

TEST(Namespace, OnlyTheSystemAndAdministratorsOpenTheDeviceAndNoNameBelowItOpens) {
    // A name below the device is checked against the device's rule (FILE_DEVICE_SECURE_OPEN), and
    // one that passes is refused by the create: the device has no files.
    struct Row {
        const char* name;
        std::u16string_view path;
        Identity who;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"the device, as a user", u"\\Device\\vesk", Identity::User, STATUS_ACCESS_DENIED},
        {"the device, as an administrator", u"\\Device\\vesk", Identity::Administrator, STATUS_SUCCESS},
        {"the device, as the system", u"\\Device\\vesk", Identity::System, STATUS_SUCCESS},
        {"a name below, as a user", u"\\Device\\vesk\\x", Identity::User, STATUS_ACCESS_DENIED},
        {"a deeper name, as a user", u"\\Device\\vesk\\x\\y", Identity::User, STATUS_ACCESS_DENIED},
        {"a name below, as an administrator", u"\\Device\\vesk\\x", Identity::Administrator,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"a bare separator below, as the system", u"\\Device\\vesk\\", Identity::System,
         STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testbench::Bench bench;
        EXPECT_NE(bench.Driver()->DeviceObject->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
        const auto opened = client::CreateFile(row.path, row.who);
        EXPECT_EQ(opened.Status(), row.status);
        if (opened.Ok()) {
            EXPECT_EQ(ndis::OpenBindings(), 1u);
            EXPECT_EQ(client::CloseHandle(opened.Value()), STATUS_SUCCESS);
        }
        testbench::WaitForCloses();
        EXPECT_EQ(DriverBlocks(), 0u);
        EXPECT_EQ(ndis::OpenBindings(), 0u);
        EXPECT_EQ(testbench::Outstanding().files, 0u);
    }
}

}  // namespace
}  // namespace vesk::driver_test

// Driver entry and unload: the version rule for the bind and unbind slots, registration and
// device failures, the order of unload, the dispatch table and the device's access rule.
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <string>
#include <vector>

#include "driver/support.hpp"
#include "ndis/control.hpp"
#include "nt/core/verifier.hpp"
#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

using testbench::Bench;
using testbench::BenchOptions;

// What NDIS kept of the registration of "VesDrv".
ndis::ProtocolInfo RegisteredVesDrv() {
    for (const auto& protocol : ndis::Protocols()) {
        if (protocol.name == testbench::driver::kProtocolName) return protocol;
    }
    ADD_FAILURE() << "VesDrv is not registered";
    return {};
}

BenchOptions OnVersion(ULONG major, ULONG minor) {
    BenchOptions options;
    options.machine.majorVersion = major;
    options.machine.minorVersion = minor;
    return options;
}

TEST(Registration, BindAndUnbindSlotsHoldTheStubsOnlyOnFiveOneAndLaterFiveX) {
    // The rule: major exactly 5 and minor 1 or more, compared unsigned.
    struct Row {
        const char* name;
        ULONG major;
        ULONG minor;
        bool stubs;
    };
    const Row rows[] = {
        {"4.0", 4, 0, false},
        {"4.1", 4, 1, false},
        {"5.0", 5, 0, false},
        {"5.1", 5, 1, true},
        {"5.2", 5, 2, true},
        {"6.0", 6, 0, false},
        {"6.1", 6, 1, false},
        {"5.x with the top bit of the minor set", 5, 0x80000001u, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(OnVersion(row.major, row.minor));
        ASSERT_TRUE(bench.Loaded());
        const auto protocol = RegisteredVesDrv();
        EXPECT_EQ(protocol.majorVersion, 4);
        EXPECT_EQ(protocol.minorVersion, 0);
        EXPECT_EQ(protocol.handlers.BindAdapterHandler, row.stubs ? &BindAdapterStub : nullptr);
        EXPECT_EQ(protocol.handlers.UnbindAdapterHandler, row.stubs ? &UnbindAdapter : nullptr);
        EXPECT_EQ(protocol.handlers.ReceivePacketHandler, nullptr);
        EXPECT_EQ(protocol.handlers.PnPEventHandler, nullptr);
        EXPECT_EQ(protocol.handlers.UnloadHandler, nullptr);

        // On a machine that makes bind calls, a new adapter is offered to the driver, which
        // must bind nothing of its own.
        bench.AddAdapter(u"vesk1");
        EXPECT_EQ(ndis::OpenBindings(), 0u);
        EXPECT_EQ(DriverBlocks(), 0u);
    }
}

TEST(Registration, NdisReceivesAFiveZeroLengthRecordDeclaringFourZero) {
    Bench bench;
    const auto calls = ndis::RegistrationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].majorVersion, 4);
    EXPECT_EQ(calls[0].minorVersion, 0);
    EXPECT_EQ(calls[0].characteristicsLength, sizeof(NDIS_PROTOCOL_CHARACTERISTICS));
    EXPECT_EQ(calls[0].status, NDIS_STATUS_SUCCESS);
    const auto protocol = RegisteredVesDrv();
    EXPECT_EQ(protocol.characteristicsLength, sizeof(NDIS_PROTOCOL_CHARACTERISTICS));
    EXPECT_EQ(protocol.handlers.ReceiveHandler, &ReceiveIndication);
    EXPECT_EQ(protocol.handlers.OpenAdapterCompleteHandler, &OpenAdapterComplete);
}

TEST(Registration, TheBindStubReportsSuccessAndLeavesTheHandlesBindingAlone) {
    Bench bench;
    auto client = bench.Open();
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\vesk0");
    BindAdapterStub(&status, nullptr, &name, nullptr, nullptr);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bench.Adapter().OpenBindings().size(), 1u);
    EXPECT_EQ(ndis::OpenBindings(), 1u);
    EXPECT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    EXPECT_EQ(DriverBlocks(), 1u);  // the one handle's record
}

TEST(Registration, AFailedRegistrationIsDriverEntrysResultAndNoDeviceIsMade) {
    for (NDIS_STATUS refusal : {NDIS_STATUS_BAD_VERSION, NDIS_STATUS_RESOURCES}) {
        SCOPED_TRACE(refusal);
        BenchOptions options;
        options.loadDriver = false;
        Bench bench(options);
        ndis::FailNextProtocolRegistration(refusal);
        EXPECT_EQ(bench.Load(), refusal);
        EXPECT_FALSE(bench.Loaded());
        EXPECT_EQ(testbench::Outstanding().devices, 0u);
        EXPECT_EQ(ndis::RegisteredProtocols(), 0u);
        EXPECT_EQ(bench.OpenHandle().Status(), STATUS_OBJECT_NAME_NOT_FOUND);
    }
}

// A driver that holds the name "\Device\vesk" before vesk loads.
VOID NTAPI GiveVeskNameBack(PDRIVER_OBJECT self) { IoDeleteDevice(self->DeviceObject); }

NTSTATUS NTAPI TakeVeskName(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = GiveVeskNameBack;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\vesk");
    PDEVICE_OBJECT device;
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

TEST(Registration, ADeviceNameAlreadyTakenDeregistersTheProtocolAndFailsWithUnsuccessful) {
    BenchOptions options;
    options.loadDriver = false;
    Bench bench(options);
    auto squatter = bench.LoadOtherDriver(&TakeVeskName, u"squat");
    ASSERT_TRUE(squatter.Ok());

    // Not the collision status IoCreateDevice gave.
    EXPECT_EQ(bench.Load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ndis::RegisteredProtocols(), 0u);
    EXPECT_EQ(testbench::Outstanding().devices, 1u);
    EXPECT_EQ(testbench::DeviceNames(squatter.Value()), std::vector<std::u16string>{u"\\Device\\vesk"});
    EXPECT_EQ(bench.UnloadOtherDriver(squatter.Value()), STATUS_SUCCESS);
}

TEST(Unload, DeletesTheDeviceBeforeItDeregistersTheProtocol) {
    Bench bench;
    auto client = bench.Open();
    // With a handle open both calls are refused and reported, in the order they are made, and
    // change nothing; the loader itself would not unload now.
    std::vector<std::string> rules;
    {
        nt::verifier::Capture capture;
        UnloadDriver(bench.Driver());
        for (const auto& violation : capture.Violations()) rules.push_back(violation.rule);
    }
    EXPECT_EQ(rules, (std::vector<std::string>{"device.deleted-while-open", "ndis.deregister-with-open-bindings"}));

    EXPECT_EQ(client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    EXPECT_EQ(bench.Unload(), STATUS_SUCCESS);
    EXPECT_EQ(testbench::Outstanding().devices, 0u);
    EXPECT_EQ(ndis::RegisteredProtocols(), 0u);
}

TEST(Device, IsOneDirectIoDeviceOfTheDriversTypeWhoseExtensionKnowsTheProtocol) {
    Bench bench;
    PDEVICE_OBJECT device = bench.Driver()->DeviceObject;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->NextDevice, nullptr);
    EXPECT_EQ(testbench::DeviceNames(bench.Driver()), std::vector<std::u16string>{u"\\Device\\vesk"});
    EXPECT_EQ(device->DeviceType, static_cast<ULONG>(VESX_DEVICE_TYPE));
    EXPECT_NE(device->Flags & DO_DIRECT_IO, 0u);
    EXPECT_EQ(device->Flags & DO_EXCLUSIVE, 0u);
    const auto* extension = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
    EXPECT_EQ(extension->DeviceObject, device);
    EXPECT_EQ(extension->ProtocolHandle, RegisteredVesDrv().handle);

    // Not exclusive: every handle is a binding of its own.
    auto first = bench.Open();
    auto second = bench.Open();
    EXPECT_EQ(bench.Adapter().OpenBindings().size(), 2u);
}

TEST(DispatchTable, OnlyTheSixRequestsOfTheDriverReachIt) {
    Bench bench;
    const PDRIVER_OBJECT driver = bench.Driver();
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], &DispatchCreate);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLOSE], &DispatchClose);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], &DispatchRead);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_WRITE], &DispatchWrite);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLEANUP], &DispatchCleanup);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], &DispatchDeviceControl);
    EXPECT_EQ(driver->DriverUnload, &UnloadDriver);
    // Every other slot keeps the routine the I/O manager put there, the one a flush reaches below.
    const PDRIVER_DISPATCH unhandled = driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS];
    for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        SCOPED_TRACE(major);
        switch (major) {
            case IRP_MJ_CREATE:
            case IRP_MJ_CLOSE:
            case IRP_MJ_READ:
            case IRP_MJ_WRITE:
            case IRP_MJ_CLEANUP:
            case IRP_MJ_DEVICE_CONTROL:
                EXPECT_NE(driver->MajorFunction[major], unhandled);
                break;
            default:
                EXPECT_EQ(driver->MajorFunction[major], unhandled);
                break;
        }
    }

    auto client = bench.Open();
    client::Overlapped flush;
    EXPECT_EQ(client.FlushAsync(flush), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(flush.Wait().status, STATUS_INVALID_DEVICE_REQUEST);
    // The open's query of the maximum total frame size is all the adapter was asked.
    ASSERT_EQ(bench.Adapter().Oids().size(), 1u);
    EXPECT_EQ(bench.Adapter().Oids().front().oid, ULONG{OID_GEN_MAXIMUM_TOTAL_SIZE});
}

TEST(Device, RefusesUsersAndAdmitsAdministratorsAndTheSystem) {
    struct Row {
        const char* name;
        client::Identity who;
        NTSTATUS status;
    };
    // Raw frame access is privileged: the device's rule admits only these two.
    const Row rows[] = {
        {"user", client::Identity::User, STATUS_ACCESS_DENIED},
        {"administrator", client::Identity::Administrator, STATUS_SUCCESS},
        {"system", client::Identity::System, STATUS_SUCCESS},
    };
    Bench bench;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t opensBefore = bench.Adapter().Opens().size();
        auto handle = bench.OpenHandle(row.who);
        EXPECT_EQ(handle.Status(), row.status);
        // A refused open never reaches the driver: no record, no adapter open.
        EXPECT_EQ(bench.Adapter().Opens().size(), opensBefore + (handle.Ok() ? 1 : 0));
        EXPECT_EQ(DriverBlocks(), handle.Ok() ? 1u : 0u);
        if (handle.Ok()) {
            EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
        }
    }
}

}  // namespace
}  // namespace vesk::driver_test

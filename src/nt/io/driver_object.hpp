// Driver objects. A driver object lives from its load until it is unloaded (or its entry failed)
// and its last device is gone. Teardown: "teardown.drivers" for drivers still loaded.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::nt::io {

struct DriverRecord {
    DRIVER_OBJECT object{};
    std::u16string name;        // "\Driver\<service>"
    std::u16string serviceKey;  // what DriverEntry is given
    bool loaded = false;        // DriverEntry succeeded and no unload since; guarded by the driver list lock
};

// What every MajorFunction entry holds before DriverEntry runs: completes the request with
// STATUS_INVALID_DEVICE_REQUEST and never reaches the driver.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// A new driver object with every MajorFunction entry set to InvalidDeviceRequest.
DriverRecord& CreateDriverObject(std::u16string_view serviceKey, PDRIVER_INITIALIZE entry);
// The record of a driver object this machine made, or null.
DriverRecord* FindDriver(PDRIVER_OBJECT object);
void SetLoaded(DriverRecord& driver, bool loaded);
bool IsLoaded(const DriverRecord& driver);
// Frees the driver object when it is no longer loaded and has no device left.
void ReleaseDriverIfUnused(DriverRecord& driver);

std::size_t LoadedDrivers() noexcept;

}  // namespace vesk::nt::io

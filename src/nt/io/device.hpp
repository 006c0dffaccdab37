// Device objects and their namespace: every named device in one case-insensitive namespace of
// "\Device\..." names. Verifier rules: "device.deleted-while-open", "device.not-a-device".
// Teardown: "teardown.devices".
#pragma once

#include <ntddk.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nt/io/result.hpp"
#include "nt/io/security.hpp"

namespace vesk::nt::io {

struct DriverRecord;

struct DeviceRecord {
    DEVICE_OBJECT object{};
    std::u16string name;  // empty for an unnamed device
    AccessRule rule = AccessRule::AdmitEveryone();
    std::unique_ptr<std::max_align_t[]> extension;
    DriverRecord* driver = nullptr;
    // File objects on the device, from the start of their create until they are freed; guarded by
    // the namespace lock.
    std::size_t openFiles = 0;
};

struct DeviceLookup {
    DeviceRecord* device = nullptr;
    std::u16string remainder;  // what follows the device name in the path ("" or "\...")
};

// Finds the device a path names and counts a new file object on it for `who`:
// STATUS_OBJECT_NAME_INVALID for a path that is not absolute or longer than a counted string holds,
// STATUS_OBJECT_NAME_NOT_FOUND when no device has the name, STATUS_ACCESS_DENIED when the device is
// exclusive and already open or its rule refuses `who`. The rule judges an open of the device
// itself, and an open of a name below it only when the device has FILE_DEVICE_SECURE_OPEN.
Result<DeviceLookup> AddFileToDevice(std::u16string_view path, Identity who);
// Uncounts a file object that has been freed.
void RemoveFileFromDevice(DeviceRecord& device);
std::size_t OpenFiles(const DeviceRecord& device);
// Whether any device of the driver has a file object.
bool DriverHasOpenFiles(const DriverRecord& driver);
// After DriverEntry succeeded: clears DO_DEVICE_INITIALIZING on the driver's devices.
void FinishInitializing(DriverRecord& driver);

std::size_t OutstandingDevices() noexcept;

// Whether `object` is a device that exists.
bool IsDevice(PDEVICE_OBJECT object);
// Replaces the rule of an existing device; false when `object` is no device.
bool SetDeviceAccessRule(PDEVICE_OBJECT object, AccessRule rule);

// The names of a driver's devices, in the order of its device list ("" for an unnamed one).
std::vector<std::u16string> DeviceNames(PDRIVER_OBJECT driver);

}  // namespace vesk::nt::io

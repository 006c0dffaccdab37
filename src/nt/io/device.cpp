#include "nt/io/device.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "nt/core/irql.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/driver_object.hpp"

namespace vesk::nt::io {
namespace {

constexpr CSHORT kIoTypeDevice = 3;

// Also guards openFiles, the access rules and the drivers' NextDevice chains. It is not recursive:
// the Find helpers expect it held, while OutstandingDevices, OpenFiles and DriverHasOpenFiles take
// it themselves.
std::mutex g_lock;
// Drivers hold pointers to the DEVICE_OBJECT inside a record, so records live on the heap and stay
// put when the vector grows.
std::vector<std::unique_ptr<DeviceRecord>> g_devices;  // guarded by g_lock

// Folds ASCII letters only; an accented letter matches just its own case.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Sizes are compared first because std::equal gets no end for b and would read past a shorter one.
bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

// Caller holds g_lock.
DeviceRecord* FindByName(std::u16string_view name) {
    for (const auto& device : g_devices) {
        if (!device->name.empty() && SameName(device->name, name)) return device.get();
    }
    return nullptr;
}

// Caller holds g_lock.
DeviceRecord* FindByObject(PDEVICE_OBJECT object) {
    // Compares addresses without reading through `object`, so a pointer to a deleted device can be
    // asked about.
    for (const auto& device : g_devices) {
        if (&device->object == object) return device.get();
    }
    return nullptr;
}

NTSTATUS CreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING deviceName,
                      ULONG deviceType, ULONG characteristics, BOOLEAN exclusive, AccessRule rule,
                      PDEVICE_OBJECT* deviceObject) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    DriverRecord* driver = FindDriver(driverObject);
    if (driver == nullptr || deviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    if (deviceName != nullptr && deviceName->Length != 0) {
        // Length counts bytes, so an odd value would cut a character in half. Nonzero and even
        // also means front() and back() below have a character to read.
        if (deviceName->Buffer == nullptr || deviceName->Length % sizeof(WCHAR) != 0)
            return STATUS_OBJECT_NAME_INVALID;
        name.assign(deviceName->Buffer, deviceName->Length / sizeof(WCHAR));
        // Refuses relative names, a trailing separator and empty components; "\" alone fails too,
        // since its last character is a separator.
        if (name.front() != u'\\' || name.back() == u'\\' || name.find(u"\\\\") != std::u16string::npos) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }

    auto device = std::make_unique<DeviceRecord>();
    device->name = std::move(name);
    device->rule = std::move(rule);
    device->driver = driver;
    // Rounds up to whole alignment units: where max_align_t is 16 bytes, 20 bytes give (20 + 15) /
    // 16 = 2 units. Zero bytes give none, and DeviceExtension stays null.
    const std::size_t words = (extensionSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (words != 0) {
        device->extension = std::make_unique_for_overwrite<std::max_align_t[]>(words);
        std::memset(device->extension.get(), 0, words * sizeof(std::max_align_t));
    }

    DEVICE_OBJECT& object = device->object;
    object.Type = kIoTypeDevice;
    // Size is a 16-bit field, so a large extension is capped to make the sum at most 0xFFFF; the
    // allocation keeps its full length.
    object.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) +
                                      std::min<ULONG>(extensionSize, 0xFFFF - sizeof(DEVICE_OBJECT)));
    object.DriverObject = driverObject;
    object.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    object.Characteristics = characteristics;
    object.DeviceExtension = device->extension.get();
    object.DeviceType = deviceType;
    object.StackSize = 1;

    std::lock_guard hold(g_lock);
    // Checked under the same hold as the insertion, so two creators of one name cannot both
    // succeed. On a collision the record is freed and the caller's pointer is not written.
    if (!device->name.empty() && FindByName(device->name) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    // New devices go to the head, so a driver's chain runs from newest to oldest.
    object.NextDevice = driverObject->DeviceObject;
    driverObject->DeviceObject = &object;
    *deviceObject = &object;
    // Moves only the ownership; the addresses stored just above stay valid.
    g_devices.push_back(std::move(device));
    return STATUS_SUCCESS;
}

const bool g_registered = teardown::Register({
    .name = "devices",
    .start = nullptr,
    .check =
        [] {
            if (const std::size_t left = OutstandingDevices(); left != 0) {
                verifier::Report("teardown.devices", std::to_string(left) + " device(s) were never deleted");
            }
        },
    .stop =
        [] {
            // Destroying the records frees the extensions as well, so device pointers still held
            // dangle from here.
            std::lock_guard hold(g_lock);
            g_devices.clear();
        },
});

}  // namespace

Result<DeviceLookup> AddFileToDevice(std::u16string_view path, Identity who) {
    // A name reaches the object manager as a counted string: at most 32,767 characters.
    if (path.empty() || path.front() != u'\\' || path.size() > UNICODE_STRING_MAX_BYTES / sizeof(WCHAR))
        return Result<DeviceLookup>::Failure(STATUS_OBJECT_NAME_INVALID);
    std::lock_guard hold(g_lock);
    // The device is the longest name that is the whole path or ends at one of its separators.
    for (std::size_t end = path.size(); end != 0 && end != std::u16string_view::npos;
         end = path.rfind(u'\\', end - 1)) {
        if (DeviceRecord* device = FindByName(path.substr(0, end))) {
            // As on NT, the device's access rule is checked before anything reaches the driver for
            // an open of the device itself, and for an open of a name below it only when the device
            // has FILE_DEVICE_SECURE_OPEN: otherwise such a name is the driver's to judge.
            const bool checked =
                end == path.size() || (device->object.Characteristics & FILE_DEVICE_SECURE_OPEN);
            if ((checked && !device->rule.Admits(who)) ||
                ((device->object.Flags & DO_EXCLUSIVE) && device->openFiles != 0)) {
                return Result<DeviceLookup>::Failure(STATUS_ACCESS_DENIED);
            }
            ++device->openFiles;
            return Result<DeviceLookup>::Success(DeviceLookup{device, std::u16string(path.substr(end))});
        }
    }
    return Result<DeviceLookup>::Failure(STATUS_OBJECT_NAME_NOT_FOUND);
}

// Call once for each successful AddFileToDevice; the count is unsigned and would wrap below zero.
// Until then IoDeleteDevice refuses, which keeps the reference valid.
void RemoveFileFromDevice(DeviceRecord& device) {
    std::lock_guard hold(g_lock);
    --device.openFiles;
}

std::size_t OpenFiles(const DeviceRecord& device) {
    std::lock_guard hold(g_lock);
    return device.openFiles;
}

bool DriverHasOpenFiles(const DriverRecord& driver) {
    std::lock_guard hold(g_lock);
    return std::any_of(g_devices.begin(), g_devices.end(), [&](const auto& device) {
        return device->driver == &driver && device->openFiles != 0;
    });
}

void FinishInitializing(DriverRecord& driver) {
    std::lock_guard hold(g_lock);
    for (PDEVICE_OBJECT object = driver.object.DeviceObject; object != nullptr; object = object->NextDevice) {
        object->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    }
}

bool IsDevice(PDEVICE_OBJECT object) {
    std::lock_guard hold(g_lock);
    return FindByObject(object) != nullptr;
}

// Applies to later opens; files already counted on the device are not checked again.
bool SetDeviceAccessRule(PDEVICE_OBJECT object, AccessRule rule) {
    std::lock_guard hold(g_lock);
    DeviceRecord* device = FindByObject(object);
    if (device == nullptr) return false;
    device->rule = std::move(rule);
    return true;
}

std::size_t OutstandingDevices() noexcept {
    std::lock_guard hold(g_lock);
    return g_devices.size();
}

}  // namespace vesk::nt::io

using namespace vesk::nt;
using namespace vesk::nt::io;

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, ULONG DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT* DeviceObject) {
    return CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                        Exclusive, AccessRule::AdmitEveryone(), DeviceObject);
}

extern "C" NTSTATUS NTAPI IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                               PUNICODE_STRING DeviceName, ULONG DeviceType,
                                               ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                               PCUNICODE_STRING DefaultSDDLString,
                                               const void* DeviceClassGuid, PDEVICE_OBJECT* DeviceObject) {
    (void)DeviceClassGuid;  // no device classes here
    if (DefaultSDDLString == nullptr || DefaultSDDLString->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // The rule is parsed before any device is built, so a bad string leaves nothing to undo.
    auto rule = AccessRule::FromSddl(
        std::u16string_view(DefaultSDDLString->Buffer, DefaultSDDLString->Length / sizeof(WCHAR)));
    if (!rule.Ok()) return rule.Status();
    return CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                        Exclusive, std::move(rule.Value()), DeviceObject);
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    DriverRecord* driver = nullptr;
    {
        std::lock_guard hold(g_lock);
        DeviceRecord* device = FindByObject(DeviceObject);
        if (device == nullptr) {
            verifier::Report("device.not-a-device",
                             "IoDeleteDevice was given a device that does not exist (deleted twice?)");
            return;
        }
        if (device->openFiles != 0) {
            verifier::Report("device.deleted-while-open",
                             "IoDeleteDevice: " + std::to_string(device->openFiles) +
                                 " file object(s) are still open on the device; it is not deleted");
            return;
        }
        // Copied out now because the record is gone by the time the driver is released.
        driver = device->driver;
        // Walks the links rather than the objects, so removing the head and removing a middle
        // entry are the same store.
        for (PDEVICE_OBJECT* link = &driver->object.DeviceObject; *link != nullptr;
             link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        // Frees the object and its extension; the unlinking above had to come first because it
        // reads DeviceObject->NextDevice.
        std::erase_if(g_devices, [&](const auto& each) { return each.get() == device; });
    }
    // Runs after g_lock is released, since queries such as DriverHasOpenFiles lock it themselves.
    ReleaseDriverIfUnused(*driver);
}

namespace vesk::nt::io {

std::vector<std::u16string> DeviceNames(PDRIVER_OBJECT driver) {
    std::vector<std::u16string> names;
    std::lock_guard hold(g_lock);
    for (PDEVICE_OBJECT object = driver->DeviceObject; object != nullptr; object = object->NextDevice) {
        DeviceRecord* device = FindByObject(object);
        names.push_back(device != nullptr ? device->name : std::u16string());
    }
    return names;
}

}  // namespace vesk::nt::io

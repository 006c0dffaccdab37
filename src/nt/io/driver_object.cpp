/*
 * Keeps the records behind driver objects in one owning list under one lock. CreateDriverObject
 * appends a record that is not yet loaded, SetLoaded flips its flag, and ReleaseDriverIfUnused
 * erases it once neither the flag nor a device keeps it. The list holds records through
 * unique_ptr, so references handed out stay valid while it grows.
 */
#include "nt/io/driver_object.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::nt::io {
namespace {

constexpr CSHORT kIoTypeDriver = 4;
constexpr char16_t kDriverPrefix[] = u"\\Driver\\";
constexpr char16_t kHardwareDatabase[] = u"\\Registry\\Machine\\Hardware\\Description\\System";

std::mutex g_lock;
std::vector<std::unique_ptr<DriverRecord>> g_drivers;  // guarded by g_lock
// Both sizes are in bytes: Length leaves out the terminating null, MaximumLength counts it.
UNICODE_STRING g_hardwareDatabase{sizeof(kHardwareDatabase) - sizeof(WCHAR), sizeof(kHardwareDatabase),
                                  const_cast<PWSTR>(kHardwareDatabase)};

const bool g_registered = teardown::Register({
    .name = "drivers",
    .start = nullptr,
    .check =
        [] {
            // LoadedDrivers takes g_lock itself, so this check must run without holding it.
            if (const std::size_t left = LoadedDrivers(); left != 0) {
                verifier::Report("teardown.drivers", std::to_string(left) + " driver(s) were never unloaded");
            }
        },
    .stop =
        [] {
            std::lock_guard hold(g_lock);
            g_drivers.clear();
        },
});

}  // namespace

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // The status is repeated as a constant because the IRP may no longer be read once
    // IoCompleteRequest has been called.
    return STATUS_INVALID_DEVICE_REQUEST;
}

DriverRecord& CreateDriverObject(std::u16string_view serviceKey, PDRIVER_INITIALIZE entry) {
    auto driver = std::make_unique<DriverRecord>();
    driver->serviceKey = serviceKey;
    const auto lastSeparator = serviceKey.rfind(u'\\');
    // A key ending in "\Services\foo" gives "\Driver\foo". Without any backslash rfind returns
    // npos, npos + 1 wraps to 0, and the whole key becomes the name.
    driver->name = std::u16string(kDriverPrefix) + std::u16string(serviceKey.substr(lastSeparator + 1));

    DRIVER_OBJECT& object = driver->object;
    object.Type = kIoTypeDriver;
    object.Size = sizeof(DRIVER_OBJECT);
    // Points into the record's own string, so `name` must not change afterwards. "\Driver\foo" has
    // 11 characters: Length 22, MaximumLength 24.
    object.DriverName.Buffer = driver->name.data();
    object.DriverName.Length = static_cast<USHORT>(driver->name.size() * sizeof(WCHAR));
    object.DriverName.MaximumLength = static_cast<USHORT>(object.DriverName.Length + sizeof(WCHAR));
    object.HardwareDatabase = &g_hardwareDatabase;
    object.DriverInit = entry;
    std::fill(std::begin(object.MajorFunction), std::end(object.MajorFunction), &InvalidDeviceRequest);

    std::lock_guard hold(g_lock);
    return *g_drivers.emplace_back(std::move(driver));
}

DriverRecord* FindDriver(PDRIVER_OBJECT object) {
    std::lock_guard hold(g_lock);
    for (const auto& driver : g_drivers) {
        // Only addresses are compared; `object` is never dereferenced, so an unknown pointer
        // simply finds nothing.
        if (&driver->object == object) return driver.get();
    }
    return nullptr;
}

void SetLoaded(DriverRecord& driver, bool loaded) {
    std::lock_guard hold(g_lock);
    driver.loaded = loaded;
}

bool IsLoaded(const DriverRecord& driver) {
    std::lock_guard hold(g_lock);
    return driver.loaded;
}

void ReleaseDriverIfUnused(DriverRecord& driver) {
    std::lock_guard hold(g_lock);
    // A new record has `loaded` false, so calling this before SetLoaded on a driver without
    // devices frees it. The caller must not use `driver` afterwards unless it knows that something
    // still keeps it.
    if (driver.loaded || driver.object.DeviceObject != nullptr) return;
    std::erase_if(g_drivers, [&](const auto& each) { return each.get() == &driver; });
}

std::size_t LoadedDrivers() noexcept {
    std::lock_guard hold(g_lock);
    return static_cast<std::size_t>(
        std::count_if(g_drivers.begin(), g_drivers.end(), [](const auto& driver) { return driver->loaded; }));
}

}  // namespace vesk::nt::io

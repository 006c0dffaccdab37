/*
 * Brings a driver in and takes it out again, keeping a loaded mark on its record that ties the two
 * operations together. Loading checks the options, creates the record, runs the entry routine and
 * sets the mark only on success. Unloading requires that mark, lets queued closes drain, runs the
 * driver's own routine, then clears the mark and lets go of the record.
 */
#include "nt/io/loader.hpp"

#include "nt/core/driver_call.hpp"
#include "nt/core/irql.hpp"
#include "nt/io/close_worker.hpp"
#include "nt/io/device.hpp"
#include "nt/io/dispatch.hpp"
#include "nt/io/driver_object.hpp"

namespace vesk::nt::io {
namespace {

bool IsRegistryPath(std::u16string_view path) {
    static constexpr std::u16string_view kRoot = u"\\REGISTRY\\";
    // The length test comes first, so an empty path never reaches back() and the loop stays in
    // bounds. "\Registry\" alone is refused, "\registry\a" passes.
    if (path.size() <= kRoot.size() || path.back() == u'\\') return false;
    for (std::size_t i = 0; i < kRoot.size(); ++i) {
        const char16_t c =
            path[i] >= u'a' && path[i] <= u'z' ? static_cast<char16_t>(path[i] - u'a' + u'A') : path[i];
        if (c != kRoot[i]) return false;
    }
    return true;
}

// Runs driver code the way the I/O manager does: counted as a driver call, checked on return,
// and the caller's level kept whatever the routine did.
template <typename Call>
auto CallIntoDriver(const char* routine, Call call) {
    const KIRQL irql = CurrentIrql();
    // Declared before the depth and scope objects, so it is destroyed after them, once call() has
    // produced its result.
    struct Restore {
        KIRQL irql;
        ~Restore() { RecoverAfterDriverCall(irql); }
    } restore{irql};
    DriverCallDepth depth;
    DriverCallScope scope(routine);
    return call();
}

}  // namespace

Result<PDRIVER_OBJECT> LoadDriver(const DriverLoadOptions& options) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
    if (options.entry == nullptr || !IsRegistryPath(options.serviceKey)) {
        return Result<PDRIVER_OBJECT>::Failure(STATUS_INVALID_PARAMETER);
    }
    DriverRecord& driver = CreateDriverObject(options.serviceKey, options.entry);
    UNICODE_STRING registryPath;
    registryPath.Buffer = driver.serviceKey.data();
    // Lengths are in bytes, and only MaximumLength counts the terminating null: 11 characters give
    // 22 and 24.
    registryPath.Length = static_cast<USHORT>(driver.serviceKey.size() * sizeof(WCHAR));
    registryPath.MaximumLength = static_cast<USHORT>(registryPath.Length + sizeof(WCHAR));

    const NTSTATUS status =
        CallIntoDriver("DriverEntry", [&] { return options.entry(&driver.object, &registryPath); });
    if (!NT_SUCCESS(status)) {
        ReleaseDriverIfUnused(driver);
        return Result<PDRIVER_OBJECT>::Failure(status);
    }
    FinishInitializing(driver);
    SetLoaded(driver, true);
    return Result<PDRIVER_OBJECT>::Success(&driver.object, status);
}

NTSTATUS UnloadDriver(PDRIVER_OBJECT object) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
    DriverRecord* driver = FindDriver(object);
    if (driver == nullptr || !IsLoaded(*driver)) return STATUS_INVALID_PARAMETER;
    // Without this wait, a file whose close is still queued could make the unload fail as busy.
    WaitForCloses();
    if (DriverHasOpenFiles(*driver)) return STATUS_DEVICE_BUSY;
    if (object->DriverUnload == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    CallIntoDriver("DriverUnload", [&] {
        object->DriverUnload(object);
        return 0;
    });
    // Cleared before the release, which may free the record.
    SetLoaded(*driver, false);
    // Devices the routine left behind keep the driver object, and are reported at teardown.
    ReleaseDriverIfUnused(*driver);
    return STATUS_SUCCESS;
}

}  // namespace vesk::nt::io

// Loading and unloading drivers. A load makes the driver object, runs DriverEntry at
// PASSIVE_LEVEL and, when it succeeds, clears DO_DEVICE_INITIALIZING on the devices it made.
#pragma once

#include <ntddk.h>

#include <string>

#include "nt/io/registry.hpp"
#include "nt/io/result.hpp"

namespace vesk::nt::io {

struct DriverLoadOptions {
    // The driver's entry routine. Required.
    PDRIVER_INITIALIZE entry = nullptr;
    // The registry path DriverEntry is given: an absolute "\Registry\..." key path. The key need
    // not exist.
    std::u16string serviceKey{registry::kDefaultServiceKey};
};

// The driver object, or STATUS_INVALID_PARAMETER for bad options, or the failure DriverEntry
// returned (its driver object is then gone, unless it left devices behind).
Result<PDRIVER_OBJECT> LoadDriver(const DriverLoadOptions& options);

// Calls DriverUnload once no file object is open on any of the driver's devices (closes still
// queued are waited for first). STATUS_DEVICE_BUSY, with nothing done, while one is open;
// STATUS_INVALID_DEVICE_REQUEST for a driver without an unload routine; STATUS_INVALID_PARAMETER
// for a driver that is not loaded. PASSIVE_LEVEL.
NTSTATUS UnloadDriver(PDRIVER_OBJECT driver);

}  // namespace vesk::nt::io

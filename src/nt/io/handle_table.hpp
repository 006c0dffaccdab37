// The handle table: handle values (multiples of 4, never 0, never reused while a machine runs)
// naming file objects. Teardown: "teardown.handles".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nt/io/result.hpp"

namespace vesk::nt::io {

struct FileRecord;

using HandleValue = std::uint32_t;

// A new handle on a file object (counted in its handles).
HandleValue InsertHandle(FileRecord& file);
// The handle's file object with a reference added for the caller, or null when it is not a handle.
FileRecord* ReferenceByHandle(HandleValue handle);
// A second handle on the same file object; STATUS_INVALID_HANDLE when `handle` is not one.
Result<HandleValue> DuplicateHandleValue(HandleValue handle);

struct RemovedHandle {
    FileRecord* file = nullptr;
    bool lastHandle = false;  // no other handle names the file object any more
};
// Takes a handle out of the table; STATUS_INVALID_HANDLE when it is not one.
Result<RemovedHandle> RemoveHandle(HandleValue handle);

std::size_t OpenHandles() noexcept;
// The handles that name `file` now, lowest first (the pointer is only compared).
std::vector<HandleValue> HandlesOf(const FileRecord* file);

}  // namespace vesk::nt::io

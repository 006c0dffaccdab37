#include "nt/io/handle_table.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/file_object.hpp"

namespace vesk::nt::io {
namespace {

std::mutex g_lock;
std::unordered_map<HandleValue, FileRecord*> g_handles;  // guarded by g_lock
HandleValue g_last = 0;                                  // guarded by g_lock

// Caller holds g_lock.
HandleValue InsertLocked(FileRecord& file) {
    g_last += 4;
    g_handles.emplace(g_last, &file);
    ++file.handles;
    return g_last;
}

const bool g_registered = teardown::Register({
    .name = "handles",
    .start = nullptr,
    .check =
        [] {
            if (const std::size_t left = OpenHandles(); left != 0) {
                verifier::Report("teardown.handles", std::to_string(left) + " handle(s) were never closed");
            }
        },
    .stop =
        [] {
            std::lock_guard hold(g_lock);
            g_handles.clear();
            g_last = 0;
        },
});

}  // namespace

HandleValue InsertHandle(FileRecord& file) {
    std::lock_guard hold(g_lock);
    return InsertLocked(file);
}

FileRecord* ReferenceByHandle(HandleValue handle) {
    std::lock_guard hold(g_lock);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) return nullptr;
    ReferenceFile(*it->second);
    return it->second;
}

Result<HandleValue> DuplicateHandleValue(HandleValue handle) {
    std::lock_guard hold(g_lock);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) return Result<HandleValue>::Failure(STATUS_INVALID_HANDLE);
    return Result<HandleValue>::Success(InsertLocked(*it->second));
}

Result<RemovedHandle> RemoveHandle(HandleValue handle) {
    std::lock_guard hold(g_lock);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) return Result<RemovedHandle>::Failure(STATUS_INVALID_HANDLE);
    FileRecord* file = it->second;
    g_handles.erase(it);
    return Result<RemovedHandle>::Success(RemovedHandle{file, --file->handles == 0});
}

std::size_t OpenHandles() noexcept {
    std::lock_guard hold(g_lock);
    return g_handles.size();
}

std::vector<HandleValue> HandlesOf(const FileRecord* file) {
    std::vector<HandleValue> found;
    {
        std::lock_guard hold(g_lock);
        for (const auto& [handle, named] : g_handles) {
            if (named == file) found.push_back(handle);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace vesk::nt::io

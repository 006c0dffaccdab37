#include "nt/io/handle_table.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nt/core/short_lock.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/file_object.hpp"

namespace vesk::nt::io {
namespace {

// The table is split by handle value so that requests on different handles take different locks;
// each is held for one map operation, so a short lock serves.
constexpr std::size_t kShards = 16;

struct alignas(64) Shard {
    ShortLock lock;
    std::unordered_map<HandleValue, FileRecord*> handles;  // guarded by lock
};

Shard g_shards[kShards];
std::atomic<HandleValue> g_last{0};

Shard& ShardOf(HandleValue handle) { return g_shards[(handle >> 2) % kShards]; }

// The caller keeps `file` alive: it holds a handle on it, or has just opened it.
HandleValue InsertCounted(FileRecord& file) {
    file.handles.fetch_add(1, std::memory_order_relaxed);
    const HandleValue handle = g_last.fetch_add(4, std::memory_order_relaxed) + 4;
    Shard& shard = ShardOf(handle);
    std::lock_guard hold(shard.lock);
    shard.handles.emplace(handle, &file);
    return handle;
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
            for (Shard& shard : g_shards) {
                std::lock_guard hold(shard.lock);
                shard.handles.clear();
            }
            g_last.store(0);
        },
});

}  // namespace

HandleValue InsertHandle(FileRecord& file) { return InsertCounted(file); }

FileRecord* ReferenceByHandle(HandleValue handle) {
    Shard& shard = ShardOf(handle);
    std::lock_guard hold(shard.lock);
    const auto it = shard.handles.find(handle);
    if (it == shard.handles.end()) return nullptr;
    ReferenceFile(*it->second);
    return it->second;
}

Result<HandleValue> DuplicateHandleValue(HandleValue handle) {
    FileRecord* file = nullptr;
    {
        Shard& shard = ShardOf(handle);
        std::lock_guard hold(shard.lock);
        const auto it = shard.handles.find(handle);
        if (it == shard.handles.end()) return Result<HandleValue>::Failure(STATUS_INVALID_HANDLE);
        file = it->second;
        // Counted while `handle` still names it, so that a close of `handle` racing with this
        // never sees its count fall to zero.
        file->handles.fetch_add(1, std::memory_order_relaxed);
    }
    const HandleValue duplicate = g_last.fetch_add(4, std::memory_order_relaxed) + 4;
    Shard& shard = ShardOf(duplicate);
    std::lock_guard hold(shard.lock);
    shard.handles.emplace(duplicate, file);
    return Result<HandleValue>::Success(duplicate);
}

Result<RemovedHandle> RemoveHandle(HandleValue handle) {
    Shard& shard = ShardOf(handle);
    std::lock_guard hold(shard.lock);
    const auto it = shard.handles.find(handle);
    if (it == shard.handles.end()) return Result<RemovedHandle>::Failure(STATUS_INVALID_HANDLE);
    FileRecord* file = it->second;
    shard.handles.erase(it);
    const bool last = file->handles.fetch_sub(1, std::memory_order_acq_rel) == 1;
    return Result<RemovedHandle>::Success(RemovedHandle{file, last});
}

std::size_t OpenHandles() noexcept {
    std::size_t open = 0;
    for (Shard& shard : g_shards) {
        std::lock_guard hold(shard.lock);
        open += shard.handles.size();
    }
    return open;
}

std::vector<HandleValue> HandlesOf(const FileRecord* file) {
    std::vector<HandleValue> found;
    for (Shard& shard : g_shards) {
        std::lock_guard hold(shard.lock);
        for (const auto& [handle, named] : shard.handles) {
            if (named == file) found.push_back(handle);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace vesk::nt::io

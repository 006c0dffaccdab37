// Completion ports: the table of ports and associations, and reaping.
#include "client/completion_port.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "client/port_table.hpp"
#include "nt/core/short_lock.hpp"
#include "nt/io/completion_port.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/handle_table.hpp"

namespace vesk::client {
namespace {

// The queue pointer is borrowed from Table::ports and kept here so that routing needs no table
// lock. It stays valid because closing a port removes its associations before freeing it.
struct Association {
    std::uint32_t port = 0;
    nt::io::CompletionPort* queue = nullptr;
    ULONG_PTR key = 0;
};

// Associations are split by handle value, so that routing a request takes only its handle's
// shard, held for one map operation (a short lock). Lock order: the table's lock, then a shard's,
// then a request's Completion lock (routing).
constexpr std::size_t kShards = 16;

// The alignment gives each shard its own cache lines, so threads locking different shards do not
// slow each other down.
struct alignas(64) AssociationShard {
    nt::ShortLock lock;
    std::map<std::uint32_t, Association> handles;  // guarded by lock
};

// Lookups take the lock shared, while creating and closing ports take it exclusively. Port numbers
// come from a counter and are not returned on close, so a stale handle does not name a newer port.
struct Table {
    std::shared_mutex lock;
    std::uint32_t nextPort = 1;                                            // guarded by lock
    std::map<std::uint32_t, std::unique_ptr<nt::io::CompletionPort>> ports;  // guarded by lock
    AssociationShard shards[kShards];

    // Dropping the two low bits spreads handle values that are four apart over neighbouring
    // shards: 4 goes to shard 1, 8 to shard 2 and 68 to shard 1 again.
    AssociationShard& ShardOf(Handle handle) { return shards[(handle.value >> 2) % kShards]; }
};

Table& Ports() {
    static Table table;
    return table;
}

// The reference is dropped at once, so the answer holds only for the moment of the check and does
// not keep the file open.
bool IsOpen(Handle handle) {
    nt::io::FileRecord* file = nt::io::ReferenceByHandle(handle.value);
    if (file == nullptr) return false;
    nt::io::DereferenceFile(*file);
    return true;
}

// The caller must hold the table's lock, and the pointer is protected only while it does. An empty
// handle finds nothing, as numbering starts at 1.
nt::io::CompletionPort* FindPort(Table& table, PortHandle port) {
    const auto found = table.ports.find(port.value);
    return found == table.ports.end() ? nullptr : found->second.get();
}

// Now plus `timeout`, or the clock's end for a timeout that reaches past it (an endless wait).
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max() : now + timeout;
}

IoStatus StatusOf(const nt::io::Completion& done) {
    const nt::io::IoOutcome outcome = done.Outcome();
    return IoStatus{outcome.status, outcome.information};
}

}  // namespace

Result<PortHandle> CreateIoCompletionPort(Handle file, PortHandle existing, ULONG_PTR key) {
    Table& table = Ports();
    if (file && !IsOpen(file)) return Result<PortHandle>::Failure(STATUS_INVALID_HANDLE);
    std::unique_lock hold(table.lock);
    if (!file && existing) return Result<PortHandle>::Failure(STATUS_INVALID_PARAMETER);
    if (existing && FindPort(table, existing) == nullptr) return Result<PortHandle>::Failure(STATUS_INVALID_HANDLE);
    if (!file) {
        const PortHandle port{table.nextPort++};
        table.ports.emplace(port.value, std::make_unique<nt::io::CompletionPort>());
        return Result<PortHandle>::Success(port);
    }
    AssociationShard& shard = table.ShardOf(file);
    std::lock_guard holdShard(shard.lock);
    // Tested before a new port is made, so that a refused association leaves no port behind whose
    // handle nobody received.
    if (shard.handles.contains(file.value)) return Result<PortHandle>::Failure(STATUS_INVALID_PARAMETER);
    PortHandle port = existing;
    if (!port) {
        port = PortHandle{table.nextPort++};
        table.ports.emplace(port.value, std::make_unique<nt::io::CompletionPort>());
    }
    shard.handles[file.value] = Association{port.value, FindPort(table, port), key};
    return Result<PortHandle>::Success(port);
}

NTSTATUS CloseCompletionPort(PortHandle port) {
    Table& table = Ports();
    // Declared before the lock guard so that it is destroyed after it: the port is freed once the
    // table's lock has been released.
    std::unique_ptr<nt::io::CompletionPort> gone;
    std::unique_lock hold(table.lock);
    const auto found = table.ports.find(port.value);
    if (found == table.ports.end()) return STATUS_INVALID_HANDLE;
    // Every shard is visited because a port's handles can be spread over all of them. RouteToPort
    // takes only a shard lock, so once this loop is done no new request can find the queue about
    // to be freed.
    for (AssociationShard& shard : table.shards) {
        std::lock_guard holdShard(shard.lock);
        std::erase_if(shard.handles, [&](const auto& entry) { return entry.second.port == port.value; });
    }
    gone = std::move(found->second);
    table.ports.erase(found);
    return STATUS_SUCCESS;
}

bool RouteToPort(Handle handle, Overlapped& overlapped) {
    AssociationShard& shard = Ports().ShardOf(handle);
    // Routed under the shard's lock: a port closing meanwhile waits for it.
    std::lock_guard hold(shard.lock);
    const auto found = shard.handles.find(handle.value);
    if (found == shard.handles.end() || overlapped.keepOffPort_) return overlapped.completion_.Route(nullptr, 0, nullptr);
    return overlapped.completion_.Route(found->second.queue, found->second.key, &overlapped);
}

void ForgetHandle(Handle handle) {
    AssociationShard& shard = Ports().ShardOf(handle);
    std::lock_guard hold(shard.lock);
    shard.handles.erase(handle.value);
}

std::size_t GetQueuedCompletionStatusEx(PortHandle port, std::span<CompletionEntry> entries,
                                        std::chrono::milliseconds timeout) {
    constexpr std::size_t kChunk = 64;
    nt::io::Completion* taken[kChunk];
    nt::io::CompletionPort* queue = nullptr;
    {
        Table& table = Ports();
        std::shared_lock hold(table.lock);
        queue = FindPort(table, port);
    }
    // Closing a port while a reaper waits on it is the caller's fault, as on the platform.
    if (queue == nullptr) return 0;
    const auto deadline = DeadlineAfter(timeout);
    std::size_t filled = 0;
    while (filled < entries.size()) {
        const std::size_t want = std::min(kChunk, entries.size() - filled);
        // Only the first dequeue waits; the rest take what is already there.
        const std::size_t got = queue->Dequeue(std::span(taken, want), filled == 0 ? deadline : std::chrono::steady_clock::time_point{});
        for (std::size_t i = 0; i < got; ++i) {
            entries[filled + i] = CompletionEntry{static_cast<Overlapped*>(taken[i]->Context()), taken[i]->Key(),
                                                  StatusOf(*taken[i])};
        }
        filled += got;
        if (got < want) break;
    }
    return filled;
}

std::uint64_t CompletionsPosted(PortHandle port) {
    Table& table = Ports();
    // Held across the Posted call too, so the port cannot be freed while its count is read.
    std::shared_lock hold(table.lock);
    nt::io::CompletionPort* queue = FindPort(table, port);
    return queue == nullptr ? 0 : queue->Posted();
}

NTSTATUS GetQueuedCompletionStatus(PortHandle port, CompletionEntry& entry, std::chrono::milliseconds timeout) {
    {
        Table& table = Ports();
        std::shared_lock hold(table.lock);
        // Checked here because the batch call returns 0 both for a missing port and for a timeout,
        // and this function must tell them apart.
        if (FindPort(table, port) == nullptr) return STATUS_INVALID_HANDLE;
    }
    return GetQueuedCompletionStatusEx(port, std::span(&entry, 1), timeout) == 1 ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

}  // namespace vesk::client

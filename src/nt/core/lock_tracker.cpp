// Per-thread record of held spin locks (a fixed array, no allocation) and the machine-wide
// lock-order history (edges "held -> acquired" between lock addresses, kept only for nested
// acquisitions, checked for cycles when a new edge appears).
#include "nt/core/lock_tracking.hpp"

#include "nt/core/cancel_lock.hpp"
#include "nt/core/format.hpp"
#include "nt/core/verifier.hpp"
#include "nt/core/teardown.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vesk::nt::locks {
namespace {

using detail::HeldLock;
using detail::threadLocks;
using detail::ThreadLocks;

std::atomic<KSPIN_LOCK> nextToken{1};

struct Edge {
    const void* from;
    const void* to;
};

// Edges appear only when a lock is taken while another is held; the driver's one legal nesting
// gives one edge per handle, and every edge of a block goes when the block is freed or its lock
// initialised again, so the history stays small.
class OrderHistory {
public:
    OrderHistory() {
        edges_.reserve(1024);
        frontier_.reserve(1024);
    }

    // Records from -> to; true when `to` already reaches `from` (the new edge closes a cycle).
    bool AddClosesCycle(const void* from, const void* to) {
        std::lock_guard guard(mutex_);
        for (const Edge& edge : edges_) {
            if (edge.from == from && edge.to == to) {
                return false;  // seen before, and checked when it was first seen
            }
        }
        bool cycle = Reaches(to, from);
        edges_.push_back({from, to});
        size_.store(edges_.size(), std::memory_order_relaxed);
        return cycle;
    }

    template <typename Doomed>
    void Forget(Doomed doomed) noexcept {
        if (size_.load(std::memory_order_relaxed) == 0) {
            return;
        }
        std::lock_guard guard(mutex_);
        std::erase_if(edges_, [&](const Edge& edge) { return doomed(edge.from) || doomed(edge.to); });
        size_.store(edges_.size(), std::memory_order_relaxed);
    }

    void Clear() noexcept {
        std::lock_guard guard(mutex_);
        edges_.clear();
        size_.store(0, std::memory_order_relaxed);
    }

private:
    // Depth-first over the edges; the history is small, so a linear scan per step is fine.
    bool Reaches(const void* start, const void* goal) {
        frontier_.clear();
        visited_.clear();
        frontier_.push_back(start);
        while (!frontier_.empty()) {
            const void* at = frontier_.back();
            frontier_.pop_back();
            if (at == goal) {
                return true;
            }
            if (std::find(visited_.begin(), visited_.end(), at) != visited_.end()) {
                continue;
            }
            visited_.push_back(at);
            for (const Edge& edge : edges_) {
                if (edge.from == at) {
                    frontier_.push_back(edge.to);
                }
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::vector<Edge> edges_;
    std::vector<const void*> frontier_;
    std::vector<const void*> visited_;
    std::atomic<std::size_t> size_{0};
};

OrderHistory& History() {
    static OrderHistory history;
    return history;
}

// Order history belongs to a machine's run.
[[maybe_unused]] const bool registered = teardown::Register({
    .name = "lock order",
    .start = [] { History().Clear(); },
    .check = {},
    .stop = [] { History().Clear(); },
});

}  // namespace

KSPIN_LOCK detail::NewThreadToken() noexcept {
    threadToken = nextToken.fetch_add(1, std::memory_order_relaxed);
    return threadToken;
}

std::string DescribeLock(const void* lock) {
    if (lock == cancel_lock::Word()) {
        return "the cancel spin lock";
    }
    return Format("spin lock %p", lock);
}

void detail::ReportDriverLockHeld(const char* call) {
    ThreadLocks& mine = threadLocks;
    for (std::size_t i = 0; i < mine.count; ++i) {
        if (mine.held[i].kind == Kind::Driver) {
            verifier::Report("lock.held-across-call",
                             Format("%s called while holding %s", call, DescribeLock(mine.held[i].lock).c_str()));
            return;
        }
    }
}

bool detail::CheckAcquireWhileHolding(const void* lock, Kind kind, const char* call) {
    if (Holds(lock)) {
        verifier::Report("lock.recursion",
                         Format("%s: the thread already holds %s", call, DescribeLock(lock).c_str()));
        return false;
    }
    ThreadLocks& mine = threadLocks;
    if (kind == Kind::Driver && HeldDriverLocks() != 0) {
        for (std::size_t i = 0; i < mine.count; ++i) {
            if (mine.held[i].kind == Kind::Driver) {
                verifier::Report("lock.two-driver-locks",
                                 Format("%s: acquiring %s while holding %s; a handle's locks are never "
                                        "held two at once",
                                        call, DescribeLock(lock).c_str(), DescribeLock(mine.held[i].lock).c_str()));
                break;
            }
        }
    }
    for (std::size_t i = 0; i < mine.count; ++i) {
        const void* held = mine.held[i].lock;
        if (History().AddClosesCycle(held, lock)) {
            verifier::Report("lock.order-cycle",
                             Format("%s: acquiring %s while holding %s, but elsewhere %s was taken "
                                    "first: the two orders can deadlock",
                                    call, DescribeLock(lock).c_str(), DescribeLock(held).c_str(),
                                    DescribeLock(lock).c_str()));
        }
    }
    return true;
}

void detail::ReportTooManyHeld(const void* lock) {
    verifier::Report("lock.too-many-held", Format("%s acquired while the thread already holds %zu spin locks",
                                                  DescribeLock(lock).c_str(), kMaxHeld));
}

void AbandonHeld(void (*release)(const void* lock)) noexcept {
    ThreadLocks& mine = threadLocks;
    while (mine.count > 0) {
        const HeldLock last = mine.held[--mine.count];
        --detail::CountOf(mine, last.kind);
        release(last.lock);
    }
}

void ForgetOrder(const void* lock) noexcept {
    History().Forget([lock](const void* address) { return address == lock; });
}

void ForgetOrderInRange(const void* begin, std::size_t size) noexcept {
    auto first = reinterpret_cast<std::uintptr_t>(begin);
    History().Forget([first, size](const void* address) {
        return reinterpret_cast<std::uintptr_t>(address) - first < size;
    });
}

void ResetOrderHistory() noexcept { History().Clear(); }

}  // namespace vesk::nt::locks

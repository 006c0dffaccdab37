// The lock tracker's side for the spin-lock code: what the current thread holds, the checks made
// before an acquire, and the lock-order history. lock_tracker.hpp is the view for everyone else.
// What runs on every acquire and release is here, inline; the reports and the history are in
// lock_tracker.cpp.
#pragma once

#include "nt/core/lock_tracker.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::nt::locks {

namespace detail {

inline thread_local KSPIN_LOCK threadToken = 0;
KSPIN_LOCK NewThreadToken() noexcept;
bool CheckAcquireWhileHolding(const void* lock, Kind kind, const char* call);
void ReportTooManyHeld(const void* lock);

inline std::size_t& CountOf(ThreadLocks& mine, Kind kind) noexcept {
    return mine.ofKind[static_cast<unsigned>(kind)];
}

}  // namespace detail

// A nonzero value naming the current thread; it is what a held lock word contains.
inline KSPIN_LOCK ThreadToken() noexcept {
    const KSPIN_LOCK token = detail::threadToken;
    return token != 0 ? token : detail::NewThreadToken();
}

inline constexpr std::size_t kNotHeld = detail::kMaxHeld;

// Where `lock` is in the thread's held locks, or kNotHeld.
inline std::size_t HeldAt(const void* lock) noexcept {
    const detail::ThreadLocks& mine = detail::threadLocks;
    for (std::size_t i = 0; i < mine.count; ++i) {
        if (mine.held[i].lock == lock) return i;
    }
    return kNotHeld;
}

inline bool Holds(const void* lock) noexcept { return HeldAt(lock) != kNotHeld; }

inline std::size_t HeldCount() noexcept { return detail::threadLocks.count; }  // every kind

// Runs the acquire rules for `lock` (recursion, two driver locks, lock order) and reports what
// they find; `call` names the platform routine. False when the lock must not be taken because
// the thread already holds it (taking it would deadlock). A thread that holds nothing breaks no
// rule and adds no order edge.
inline bool CheckAcquire(const void* lock, Kind kind, const char* call) {
    return detail::threadLocks.count == 0 || detail::CheckAcquireWhileHolding(lock, kind, call);
}

inline void NoteAcquired(const void* lock, Kind kind) noexcept {
    detail::ThreadLocks& mine = detail::threadLocks;
    if (mine.count == detail::kMaxHeld) [[unlikely]] {
        detail::ReportTooManyHeld(lock);
        return;
    }
    mine.held[mine.count++] = {lock, kind};
    ++detail::CountOf(mine, kind);
}

// Forgets the held lock at `at`, as HeldAt gave it.
inline void NoteReleasedAt(std::size_t at) noexcept {
    detail::ThreadLocks& mine = detail::threadLocks;
    --detail::CountOf(mine, mine.held[at].kind);
    // Keep acquisition order: locks are often released out of order (the cancel pattern).
    for (std::size_t j = at + 1; j < mine.count; ++j) mine.held[j - 1] = mine.held[j];
    --mine.count;
}

inline void NoteReleased(const void* lock) noexcept {
    // A lock is held at most once (recursion is refused), so the first match is the only one.
    if (const std::size_t at = HeldAt(lock); at != kNotHeld) NoteReleasedAt(at);
}

// Calls `release` for every lock the thread holds and forgets them: recovery after a violation
// that left locks held has been reported (under a capture the run goes on).
void AbandonHeld(void (*release)(const void* lock)) noexcept;

// Lock-order history of an address, or of every address in a block, is forgotten when the lock
// is initialised again or its memory is freed.
void ForgetOrder(const void* lock) noexcept;
void ForgetOrderInRange(const void* begin, std::size_t size) noexcept;

// Text naming a lock for reports: "the cancel spin lock" or "spin lock 0x...".
std::string DescribeLock(const void* lock);

}  // namespace vesk::nt::locks

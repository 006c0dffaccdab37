// The lock tracker's side for the spin-lock code: what the current thread holds, the checks made
// before an acquire, and the lock-order history. lock_tracker.hpp is the view for everyone else.
#pragma once

#include "nt/core/lock_tracker.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::nt::locks {

enum class Kind : std::uint8_t {
    Driver,  // any KSPIN_LOCK taken through the kernel's spin-lock and list calls
    Cancel,  // the I/O manager's cancel spin lock
};

// A nonzero value naming the current thread; it is what a held lock word contains.
KSPIN_LOCK ThreadToken() noexcept;

bool Holds(const void* lock) noexcept;
std::size_t HeldCount() noexcept;  // every kind

// Runs the acquire rules for `lock` (recursion, two driver locks, lock order) and reports what
// they find; `call` names the platform routine. False when the lock must not be taken because
// the thread already holds it (taking it would deadlock).
bool CheckAcquire(const void* lock, Kind kind, const char* call);

void NoteAcquired(const void* lock, Kind kind) noexcept;
void NoteReleased(const void* lock) noexcept;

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

// The two ways a driver may use a KSPIN_LOCK: taken with KeAcquireSpinLock or
// KeAcquireSpinLockAtDpcLevel, or handed to the ExInterlocked...List routines. A lock given to
// those routines belongs to them (NT may implement them without the lock's usual acquire), so a
// lock used both ways is a verifier report ("lock.used-both-ways"). What a lock has been used
// for is kept per address from its initialisation, or its memory's allocation, to the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::nt::locks {

enum class Use : std::uint8_t {
    Acquire = 1,  // KeAcquireSpinLock, KeAcquireSpinLockAtDpcLevel
    List = 2,     // ExInterlockedInsertHeadList, ExInterlockedInsertTailList, ExInterlockedRemoveHeadList
};

// Notes that `call` used `lock` in the way `use`, and reports the lock's first use of the other
// way. Only with the verifier's checks on; never allocates.
void NoteUse(const void* lock, Use use, const char* call) noexcept;

// The lock at `lock`, or every lock in a block, starts with no use (initialised again, freed).
void ForgetUses(const void* lock) noexcept;
void ForgetUsesInRange(const void* begin, std::size_t size) noexcept;

}  // namespace vesk::nt::locks

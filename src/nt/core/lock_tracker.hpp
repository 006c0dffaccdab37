// What spin locks the current thread holds, for the verifier. Every KSPIN_LOCK acquired through
// the kernel's calls is the driver's; the cancel spin lock is tracked apart. With the verifier's
// checks off (verifier::ChecksOn) nothing is tracked: the thread is seen to hold no lock.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>

namespace vesk::nt::locks {

enum class Kind : std::uint8_t {
    Driver,  // any KSPIN_LOCK taken through the kernel's spin-lock and list calls
    Cancel,  // the I/O manager's cancel spin lock
};

namespace detail {

struct HeldLock {
    const void* lock;
    Kind kind;
};

// Far more than any legal pattern holds (a driver lock and the cancel lock).
inline constexpr std::size_t kMaxHeld = 16;

// The thread's held locks in acquisition order, with the number of each kind, so that the
// questions asked on every call into the driver are answered without a search.
struct ThreadLocks {
    HeldLock held[kMaxHeld]{};
    std::size_t count = 0;
    std::size_t ofKind[2]{};  // entries of each Kind, by its value
};

inline thread_local ThreadLocks threadLocks;

void ReportDriverLockHeld(const char* call);

}  // namespace detail

// Number of driver spin locks the current thread holds (the cancel spin lock not counted).
inline std::size_t HeldDriverLocks() noexcept {
    return detail::threadLocks.ofKind[static_cast<unsigned>(Kind::Driver)];
}
inline bool CancelLockHeld() noexcept { return detail::threadLocks.ofKind[static_cast<unsigned>(Kind::Cancel)] != 0; }

// Reports "lock.held-across-call" when the thread holds a driver spin lock; `call` names the
// routine about to run (IoCompleteRequest, NdisSend, ...).
inline void ExpectNoDriverLockHeld(const char* call) {
    if (HeldDriverLocks() != 0) [[unlikely]] detail::ReportDriverLockHeld(call);
}

// Forgets lock-order history (between tests).
void ResetOrderHistory() noexcept;

}  // namespace vesk::nt::locks

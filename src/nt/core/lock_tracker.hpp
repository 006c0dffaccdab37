// What spin locks the current thread holds, for the verifier. Every KSPIN_LOCK acquired through
// the kernel's calls is the driver's; the cancel spin lock is tracked apart. With the verifier's
// checks off (verifier::ChecksOn) nothing is tracked: the thread is seen to hold no lock.
#pragma once

#include <ntddk.h>

#include <cstddef>

namespace vesk::nt::locks {

// Number of driver spin locks the current thread holds (the cancel spin lock not counted).
std::size_t HeldDriverLocks() noexcept;
bool CancelLockHeld() noexcept;

// Reports "lock.held-across-call" when the thread holds a driver spin lock; `call` names the
// routine about to run (IoCompleteRequest, NdisSend, ...).
void ExpectNoDriverLockHeld(const char* call);

// Forgets lock-order history (between tests).
void ResetOrderHistory() noexcept;

}  // namespace vesk::nt::locks

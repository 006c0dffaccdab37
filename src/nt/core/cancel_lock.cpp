// The one cancel spin lock of the machine.
#include "nt/core/cancel_lock.hpp"

#include "nt/core/spin_lock.hpp"

namespace vesk::nt::cancel_lock {
namespace {

alignas(KSPIN_LOCK) KSPIN_LOCK cancelWord = 0;

}  // namespace

KIRQL Acquire(const char* call) noexcept { return spin::Acquire(&cancelWord, locks::Kind::Cancel, call); }

void Release(KIRQL irql, const char* call) noexcept { spin::Release(&cancelWord, irql, call); }

bool HeldByCurrentThread() noexcept { return locks::CancelLockHeld(); }

const KSPIN_LOCK* Word() noexcept { return &cancelWord; }

}  // namespace vesk::nt::cancel_lock

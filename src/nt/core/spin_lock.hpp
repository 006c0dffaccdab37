// The tracked spin lock behind every KSPIN_LOCK call, the interlocked list calls and the cancel
// spin lock. The lock lives in the KSPIN_LOCK word: 0 when free, the holder's thread token when
// held. Spinning goes through sched::Spin; nothing here allocates.
#pragma once

#include "nt/core/lock_tracking.hpp"

#include <ntddk.h>

namespace vesk::nt::spin {

void Initialize(PKSPIN_LOCK lock, const char* call) noexcept;
// Raises to DISPATCH_LEVEL and acquires; returns the previous IRQL.
KIRQL Acquire(PKSPIN_LOCK lock, locks::Kind kind, const char* call) noexcept;
// Acquires at the current IRQL, which must already be DISPATCH_LEVEL.
void AcquireAtDpcLevel(PKSPIN_LOCK lock, locks::Kind kind, const char* call) noexcept;
// Releases and sets the IRQL to `newIrql`.
void Release(PKSPIN_LOCK lock, KIRQL newIrql, const char* call) noexcept;
// Releases and keeps the current IRQL.
void ReleaseFromDpcLevel(PKSPIN_LOCK lock, const char* call) noexcept;

// Releases every lock the current thread holds, without checks (recovery after a report).
void AbandonHeld() noexcept;

}  // namespace vesk::nt::spin

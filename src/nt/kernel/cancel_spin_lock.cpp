// IoAcquireCancelSpinLock and IoReleaseCancelSpinLock: the one cancel spin lock.
#include "nt/core/cancel_lock.hpp"

#include <ntddk.h>

using namespace vesk::nt;

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = cancel_lock::Acquire(); }

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) { cancel_lock::Release(Irql); }

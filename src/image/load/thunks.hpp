// The stdcall exports of the kernel and HAL that the stand-in has only as the platform's macros
// over their register-argument forms (KeRaiseIrql over KfRaiseIrql, KeAcquireSpinLockAtDpcLevel
// over KefAcquireSpinLockAtDpcLevel): an image built with other headers may import them. Each is
// an image's entry, realigning the stack (aligned_entry.hpp). i386 only.
#pragma once

#include <ntddk.h>

#if !defined(__i386__)
#error "the thunks are the i386 calling conventions"
#endif

#include "image/load/aligned_entry.hpp"

extern "C" {
// HAL.dll
VOID NTAPI Thunk_KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID NTAPI Thunk_KeLowerIrql(KIRQL NewIrql);
// ntoskrnl.exe
VOID NTAPI Thunk_KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI Thunk_KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
}

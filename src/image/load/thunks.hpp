// Entries of the real calling convention and name in front of stand-in routines that today have
// another: on i386 the kernel's and HAL's register-argument exports (Iof*, Kf*, Kef*,
// Interlocked*) are fastcall, where the stand-in's build declares them stdcall, and some carry
// names the stand-in's routines do not (Kef*, KfRaiseIrql, KfLowerIrql). The stdcall forms of
// the level and DPC-level lock calls are exports too, where the driver's header makes them macros. The C
// library's copies are cdecl, reached through entries of the stand-in's own. Each realigns the stack, as
// every entry of an image into the stand-in does (aligned_entry.hpp).
#pragma once

#include <ntddk.h>

#include <cstddef>

#if !defined(__i386__)
#error "the thunks are the i386 calling conventions"
#endif

#include "image/load/aligned_entry.hpp"

#define VESK_FASTCALL __attribute__((fastcall))

extern "C" {
// HAL.dll
VOID NTAPI Thunk_KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID NTAPI Thunk_KeLowerIrql(KIRQL NewIrql);
KIRQL VESK_FASTCALL Thunk_KfRaiseIrql(KIRQL NewIrql);
VOID VESK_FASTCALL Thunk_KfLowerIrql(KIRQL NewIrql);
KIRQL VESK_FASTCALL Thunk_KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
VOID VESK_FASTCALL Thunk_KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// ntoskrnl.exe
VOID NTAPI Thunk_KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI Thunk_KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
VOID VESK_FASTCALL Thunk_KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID VESK_FASTCALL Thunk_KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
VOID VESK_FASTCALL Thunk_IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
LONG VESK_FASTCALL Thunk_InterlockedIncrement(LONG volatile* Addend);
LONG VESK_FASTCALL Thunk_InterlockedDecrement(LONG volatile* Addend);
LONG VESK_FASTCALL Thunk_InterlockedExchange(LONG volatile* Target, LONG Value);
LONG VESK_FASTCALL Thunk_InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
LONG VESK_FASTCALL Thunk_InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                                    LONG Comparand);
void* Thunk_memcpy(void* destination, const void* source, std::size_t length);
void* Thunk_memmove(void* destination, const void* source, std::size_t length);
void* Thunk_memset(void* destination, int fill, std::size_t length);
int Thunk_memcmp(const void* a, const void* b, std::size_t length);
}

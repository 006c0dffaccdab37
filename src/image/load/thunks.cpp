#include "image/load/thunks.hpp"

#include <cstring>

extern "C" {

VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KeRaiseIrql(NewIrql, OldIrql);
}
VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeLowerIrql(KIRQL NewIrql) { KeLowerIrql(NewIrql); }
KIRQL VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old;
    KeRaiseIrql(NewIrql, &old);
    return old;
}
VOID VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_KfLowerIrql(KIRQL NewIrql) { KeLowerIrql(NewIrql); }
KIRQL VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    return KfAcquireSpinLock(SpinLock);
}
VOID VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KfReleaseSpinLock(SpinLock, NewIrql);
}

VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}
VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
}
VOID VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}
VOID VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
}
VOID VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    IofCompleteRequest(Irp, PriorityBoost);
}
LONG VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_InterlockedIncrement(LONG volatile* Addend) {
    return InterlockedIncrement(Addend);
}
LONG VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_InterlockedDecrement(LONG volatile* Addend) {
    return InterlockedDecrement(Addend);
}
LONG VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_InterlockedExchange(LONG volatile* Target, LONG Value) {
    return InterlockedExchange(Target, Value);
}
LONG VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return InterlockedExchangeAdd(Addend, Value);
}
LONG VESK_FASTCALL VESK_IMAGE_ENTRY Thunk_InterlockedCompareExchange(LONG volatile* Destination,
                                                                     LONG Exchange, LONG Comparand) {
    return InterlockedCompareExchange(Destination, Exchange, Comparand);
}

// The image's copies are the driver's RtlCopyMemory and kin: the stand-in's copies, with their
// switch point under the seeded scheduler.
void* VESK_IMAGE_ENTRY Thunk_memcpy(void* destination, const void* source, std::size_t length) {
    RtlCopyMemory(destination, source, length);
    return destination;
}
void* VESK_IMAGE_ENTRY Thunk_memmove(void* destination, const void* source, std::size_t length) {
    RtlMoveMemory(destination, source, length);
    return destination;
}
void* VESK_IMAGE_ENTRY Thunk_memset(void* destination, int fill, std::size_t length) {
    RtlFillMemory(destination, length, static_cast<UCHAR>(fill));
    return destination;
}
int VESK_IMAGE_ENTRY Thunk_memcmp(const void* a, const void* b, std::size_t length) {
    return std::memcmp(a, b, length);
}
}

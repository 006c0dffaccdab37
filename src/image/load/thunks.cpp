#include "image/load/thunks.hpp"

extern "C" {

VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) { KeRaiseIrql(NewIrql, OldIrql); }
VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeLowerIrql(KIRQL NewIrql) { KeLowerIrql(NewIrql); }
VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}
VOID NTAPI VESK_IMAGE_ENTRY Thunk_KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
}
}

// A small driver image for the loader's tests, cross-compiled as vesk.sys is: our headers in their
// target mode, so every call has the platform's convention and name (stdcall, and fastcall for
// Kf*, Kef*, Interlocked*). DriverEntry runs its checks through a table of routine addresses,
// absolute addresses that only the base relocations make right away from the preferred base, and
// returns as its success status one bit for each check that held. It reads no field of the driver
// object, whose layout is the platform's here; the tests set its unload routine from the export.
// (The .cxx suffix keeps it out of the test program's own sources.)
#include <ndis.h>
#include <ntddk.h>

namespace {

KSPIN_LOCK Lock;
LONG Counter;
const WCHAR ServiceKey[] = L"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\VESK";
const ULONG Tag = 0x676D4956;  // "VImg"

// Each check is TRUE when the calls behaved as the platform's do.
BOOLEAN SpinLockRaisesToDispatch(PUNICODE_STRING) {
    KeInitializeSpinLock(&Lock);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return FALSE;
    KIRQL old;
    KeAcquireSpinLock(&Lock, &old);
    const BOOLEAN raised = KeGetCurrentIrql() == DISPATCH_LEVEL && old == PASSIVE_LEVEL;
    KeReleaseSpinLock(&Lock, old);
    return raised && KeGetCurrentIrql() == PASSIVE_LEVEL;
}

BOOLEAN LockAtDpcLevelKeepsTheLevel(PUNICODE_STRING) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&Lock);
    const BOOLEAN held = KeGetCurrentIrql() == DISPATCH_LEVEL;
    KeReleaseSpinLockFromDpcLevel(&Lock);
    KeLowerIrql(old);
    return held && old == PASSIVE_LEVEL && KeGetCurrentIrql() == PASSIVE_LEVEL;
}

BOOLEAN InterlockedCallsReturnTheirValues(PUNICODE_STRING) {
    Counter = 0;
    return InterlockedIncrement(&Counter) == 1 && InterlockedCompareExchange(&Counter, 7, 1) == 1 &&
           InterlockedCompareExchange(&Counter, 8, 1) == 7 && InterlockedExchangeAdd(&Counter, 3) == 7 &&
           InterlockedDecrement(&Counter) == 9 && InterlockedExchange(&Counter, 40) == 9 && Counter == 40;
}

BOOLEAN PoolBlockHoldsACopy(PUNICODE_STRING) {
    // A length the compiler cannot see, so that the copy is a call of the kernel's memcpy.
    volatile SIZE_T length = sizeof(ServiceKey);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, length, Tag);
    if (block == NULL) return FALSE;
    RtlCopyMemory(block, ServiceKey, length);
    const BOOLEAN same = RtlEqualMemory(block, ServiceKey, length);
    ExFreePoolWithTag(block, Tag);
    return same;
}

BOOLEAN RegistryPathIsTheServiceKey(PUNICODE_STRING RegistryPath) {
    UNICODE_STRING expected;
    RtlInitUnicodeString(&expected, ServiceKey);
    return expected.Length == sizeof(ServiceKey) - sizeof(WCHAR) &&
           RtlEqualUnicodeString(RegistryPath, &expected, TRUE);
}

BOOLEAN NdisEventStaysSet(PUNICODE_STRING) {
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    if (NdisWaitEvent(&event, 1)) return FALSE;
    NdisSetEvent(&event);
    return NdisWaitEvent(&event, 0) && NdisWaitEvent(&event, 0);
}

}  // namespace

extern "C" {

struct IMAGE_CHECK {
    BOOLEAN (*Run)(PUNICODE_STRING RegistryPath);
    ULONG Bit;
};

// Writable and exported, so the compiler loads every address from the table at run time.
__declspec(dllexport) IMAGE_CHECK VeskImageChecks[] = {
    {&SpinLockRaisesToDispatch, 0x01},          {&LockAtDpcLevelKeepsTheLevel, 0x02},
    {&InterlockedCallsReturnTheirValues, 0x04}, {&PoolBlockHoldsACopy, 0x08},
    {&RegistryPathIsTheServiceKey, 0x10},       {&NdisEventStaysSet, 0x20},
};
__declspec(dllexport) LONG VeskImageUnloads;

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    ULONG passed = 0;
    for (ULONG i = 0; i < sizeof(VeskImageChecks) / sizeof(VeskImageChecks[0]); ++i) {
        if (VeskImageChecks[i].Run(RegistryPath)) passed |= VeskImageChecks[i].Bit;
    }
    return (NTSTATUS)passed;
}

__declspec(dllexport) VOID NTAPI VeskImageUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    InterlockedIncrement(&VeskImageUnloads);
}
}

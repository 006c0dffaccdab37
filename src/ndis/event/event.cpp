// NDIS events are notification events of the kernel: initialised not signalled, staying
// signalled once set until reset. A wait with a time-out of 0 waits without limit.
#include <ndis.h>

extern "C" {

VOID NTAPI NdisInitializeEvent(PNDIS_EVENT Event) {
    KeInitializeEvent(&Event->Event, NotificationEvent, FALSE);
}

VOID NTAPI NdisSetEvent(PNDIS_EVENT Event) { KeSetEvent(&Event->Event, 0, FALSE); }

VOID NTAPI NdisResetEvent(PNDIS_EVENT Event) { KeClearEvent(&Event->Event); }

BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
    LARGE_INTEGER timeout;
    // A relative time-out, in 100-nanosecond units.
    timeout.QuadPart = -static_cast<LONGLONG>(MsToWait) * 10000;
    const NTSTATUS status = KeWaitForSingleObject(&Event->Event, Executive, KernelMode, FALSE,
                                                  MsToWait == 0 ? nullptr : &timeout);
    return status == STATUS_SUCCESS ? TRUE : FALSE;
}

}  // extern "C"

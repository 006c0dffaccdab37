#include "image/load/export_table.hpp"

#include <ndis.h>
#include <ntddk.h>

#include <cstring>

#include "image/load/thunks.hpp"
#include "image/pe/text.hpp"

namespace vesk::image {
namespace {

template <typename Routine>
constexpr ExportEntry Entry(const char* module, const char* name, Routine* routine) {
    return ExportEntry{module, name, reinterpret_cast<const void*>(routine)};
}

// A stdcall routine of the stand-in, entered through its stack-realigning entry.
#define STDCALL(module, routine) Entry(module, #routine, &AlignedEntry<&routine>::Call)

constexpr const char* kKernel = "ntoskrnl.exe";
constexpr const char* kHal = "HAL.dll";
constexpr const char* kNdis = "NDIS.SYS";

// Names and modules as the cross compiler's import libraries give them (which the target build
// links): a routine of the stand-in that the platform does not export (the stand-in's helpers,
// IoCreateDeviceSecure of a static library, the platform's macros) is not here.
const ExportEntry kExports[] = {
    // HAL.dll: levels and spin locks. Kf* fastcall (thunks: the stand-in's are stdcall today).
    STDCALL(kHal, KeGetCurrentIrql),
    Entry(kHal, "KeRaiseIrql", &Thunk_KeRaiseIrql),
    Entry(kHal, "KeLowerIrql", &Thunk_KeLowerIrql),
    Entry(kHal, "KfRaiseIrql", &Thunk_KfRaiseIrql),
    Entry(kHal, "KfLowerIrql", &Thunk_KfLowerIrql),
    Entry(kHal, "KfAcquireSpinLock", &Thunk_KfAcquireSpinLock),
    Entry(kHal, "KfReleaseSpinLock", &Thunk_KfReleaseSpinLock),

    // ntoskrnl.exe: spin locks at DISPATCH_LEVEL; Kef* fastcall, through thunks.
    STDCALL(kKernel, KeInitializeSpinLock),
    Entry(kKernel, "KeAcquireSpinLockAtDpcLevel", &Thunk_KeAcquireSpinLockAtDpcLevel),
    Entry(kKernel, "KeReleaseSpinLockFromDpcLevel", &Thunk_KeReleaseSpinLockFromDpcLevel),
    Entry(kKernel, "KefAcquireSpinLockAtDpcLevel", &Thunk_KefAcquireSpinLockAtDpcLevel),
    Entry(kKernel, "KefReleaseSpinLockFromDpcLevel", &Thunk_KefReleaseSpinLockFromDpcLevel),

    // ntoskrnl.exe: interlocked operations, fastcall, through thunks; the pointer forms are
    // macros over these on i386.
    Entry(kKernel, "InterlockedIncrement", &Thunk_InterlockedIncrement),
    Entry(kKernel, "InterlockedDecrement", &Thunk_InterlockedDecrement),
    Entry(kKernel, "InterlockedExchange", &Thunk_InterlockedExchange),
    Entry(kKernel, "InterlockedExchangeAdd", &Thunk_InterlockedExchangeAdd),
    Entry(kKernel, "InterlockedCompareExchange", &Thunk_InterlockedCompareExchange),

    // ntoskrnl.exe: lists under a spin lock of their own.
    STDCALL(kKernel, ExInterlockedInsertTailList),
    STDCALL(kKernel, ExInterlockedInsertHeadList),
    STDCALL(kKernel, ExInterlockedRemoveHeadList),

    // ntoskrnl.exe: events and waits.
    STDCALL(kKernel, KeInitializeEvent),
    STDCALL(kKernel, KeSetEvent),
    STDCALL(kKernel, KeResetEvent),
    STDCALL(kKernel, KeClearEvent),
    STDCALL(kKernel, KeReadStateEvent),
    STDCALL(kKernel, KeWaitForSingleObject),

    // ntoskrnl.exe: pool.
    STDCALL(kKernel, ExAllocatePoolWithTag),
    STDCALL(kKernel, ExFreePoolWithTag),
    STDCALL(kKernel, ExFreePool),

    // ntoskrnl.exe: strings, the registry, the version.
    STDCALL(kKernel, RtlInitUnicodeString),
    STDCALL(kKernel, RtlEqualUnicodeString),
    STDCALL(kKernel, RtlQueryRegistryValues),
    STDCALL(kKernel, PsGetVersion),

    // ntoskrnl.exe: memory descriptor lists.
    STDCALL(kKernel, IoAllocateMdl),
    STDCALL(kKernel, IoBuildPartialMdl),
    STDCALL(kKernel, IoFreeMdl),
    STDCALL(kKernel, MmMapLockedPagesSpecifyCache),

    // ntoskrnl.exe: devices, requests and cancellation; IofCompleteRequest fastcall, through a thunk.
    STDCALL(kKernel, IoCreateDevice),
    STDCALL(kKernel, IoDeleteDevice),
    Entry(kKernel, "IofCompleteRequest", &Thunk_IofCompleteRequest),
    STDCALL(kKernel, IoCancelIrp),
    STDCALL(kKernel, IoAcquireCancelSpinLock),
    STDCALL(kKernel, IoReleaseCancelSpinLock),

    // ntoskrnl.exe: security descriptors and the object calls that apply them.
    STDCALL(kKernel, RtlCreateSecurityDescriptor),
    STDCALL(kKernel, RtlCreateAcl),
    STDCALL(kKernel, RtlAddAccessAllowedAce),
    STDCALL(kKernel, RtlSetDaclSecurityDescriptor),
    STDCALL(kKernel, ObOpenObjectByPointer),
    STDCALL(kKernel, ZwSetSecurityObject),
    STDCALL(kKernel, ZwClose),

    // ntoskrnl.exe: the C library's copies the compiler calls for RtlCopyMemory and kin; cdecl.
    Entry(kKernel, "memcpy", &Thunk_memcpy),
    Entry(kKernel, "memmove", &Thunk_memmove),
    Entry(kKernel, "memset", &Thunk_memset),
    Entry(kKernel, "memcmp", &Thunk_memcmp),

    // NDIS.SYS: the protocol's registration and bindings.
    STDCALL(kNdis, NdisRegisterProtocol),
    STDCALL(kNdis, NdisDeregisterProtocol),
    STDCALL(kNdis, NdisOpenAdapter),
    STDCALL(kNdis, NdisCloseAdapter),
    STDCALL(kNdis, NdisCompleteUnbindAdapter),

    // NDIS.SYS: packets and their pools (chaining and queries are macros on the platform).
    STDCALL(kNdis, NdisAllocatePacketPool),
    STDCALL(kNdis, NdisFreePacketPool),
    STDCALL(kNdis, NdisAllocatePacket),
    STDCALL(kNdis, NdisFreePacket),
    STDCALL(kNdis, NdisUnchainBufferAtFront),

    // NDIS.SYS: sends, transfers, requests, resets.
    STDCALL(kNdis, NdisSend),
    STDCALL(kNdis, NdisTransferData),
    STDCALL(kNdis, NdisRequest),
    STDCALL(kNdis, NdisReset),

    // NDIS.SYS: events.
    STDCALL(kNdis, NdisInitializeEvent),
    STDCALL(kNdis, NdisSetEvent),
    STDCALL(kNdis, NdisResetEvent),
    STDCALL(kNdis, NdisWaitEvent),
};

}  // namespace

std::span<const ExportEntry> StandInExports() { return kExports; }

bool StandInImports::HasModule(std::string_view module) const {
    for (const ExportEntry& entry : kExports) {
        if (SameModule(entry.module, module)) return true;
    }
    return false;
}

std::optional<std::uint32_t> StandInImports::Find(std::string_view module, std::string_view name) const {
    for (const ExportEntry& entry : kExports) {
        if (SameModule(entry.module, module) && name == entry.name) {
            return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(entry.address));
        }
    }
    return std::nullopt;
}

}  // namespace vesk::image

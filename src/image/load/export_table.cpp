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

int CompareMemory(const void* a, const void* b, std::size_t length) { return std::memcmp(a, b, length); }
void* FillMemory(void* destination, int fill, std::size_t length) { return std::memset(destination, fill, length); }

}  // namespace
}  // namespace vesk::image

// The kernel's copies as the stand-in exports them (src/nt/kernel/copy.cpp): the image's copies
// reach the same routines as the linked driver's, with their switch point under the seeded
// scheduler, so that a torn copy is as visible on the image.
extern "C" void* VeskKernelMemcpy(void* Destination, const void* Source, SIZE_T Length);
extern "C" void* VeskKernelMemmove(void* Destination, const void* Source, SIZE_T Length);

namespace vesk::image {
namespace {

// A routine of the stand-in, entered through the stack-realigning entry of its own convention.
#define EXPORT(module, routine) Entry(module, #routine, &AlignedEntry<&routine>::Call)
// The same for a routine that records its caller: each call site of the image stays its own.
#define EXPORT_SITE(module, routine) Entry(module, #routine, &AlignedEntry<&routine, true>::Call)

constexpr const char* kKernel = "ntoskrnl.exe";
constexpr const char* kHal = "HAL.dll";
constexpr const char* kNdis = "NDIS.SYS";

// Names and modules as the cross compiler's import libraries give them (which the target build
// links): a routine of the stand-in that the platform does not export (the stand-in's helpers,
// IoCreateDeviceSecure of a static library, the platform's macros) is not here.
const ExportEntry kExports[] = {
    // HAL.dll: levels and spin locks; Kf* fastcall. KeRaiseIrql and KeLowerIrql are macros in
    // the stand-in, exported through thunks.
    EXPORT(kHal, KeGetCurrentIrql),
    Entry(kHal, "KeRaiseIrql", &Thunk_KeRaiseIrql),
    Entry(kHal, "KeLowerIrql", &Thunk_KeLowerIrql),
    EXPORT(kHal, KfRaiseIrql),
    EXPORT(kHal, KfLowerIrql),
    EXPORT(kHal, KfAcquireSpinLock),
    EXPORT(kHal, KfReleaseSpinLock),

    // ntoskrnl.exe: spin locks at DISPATCH_LEVEL; Kef* fastcall, the stdcall forms through thunks.
    EXPORT(kKernel, KeInitializeSpinLock),
    Entry(kKernel, "KeAcquireSpinLockAtDpcLevel", &Thunk_KeAcquireSpinLockAtDpcLevel),
    Entry(kKernel, "KeReleaseSpinLockFromDpcLevel", &Thunk_KeReleaseSpinLockFromDpcLevel),
    EXPORT(kKernel, KefAcquireSpinLockAtDpcLevel),
    EXPORT(kKernel, KefReleaseSpinLockFromDpcLevel),

    // ntoskrnl.exe: interlocked operations, fastcall; the pointer forms are macros over these on
    // i386.
    EXPORT(kKernel, InterlockedIncrement),
    EXPORT(kKernel, InterlockedDecrement),
    EXPORT(kKernel, InterlockedExchange),
    EXPORT(kKernel, InterlockedExchangeAdd),
    EXPORT(kKernel, InterlockedCompareExchange),

    // ntoskrnl.exe: lists under a spin lock of their own.
    EXPORT(kKernel, ExInterlockedInsertTailList),
    EXPORT(kKernel, ExInterlockedInsertHeadList),
    EXPORT(kKernel, ExInterlockedRemoveHeadList),

    // ntoskrnl.exe: events and waits.
    EXPORT(kKernel, KeInitializeEvent),
    EXPORT(kKernel, KeSetEvent),
    EXPORT(kKernel, KeResetEvent),
    EXPORT(kKernel, KeClearEvent),
    EXPORT(kKernel, KeReadStateEvent),
    EXPORT(kKernel, KeWaitForSingleObject),

    // ntoskrnl.exe: pool.
    EXPORT_SITE(kKernel, ExAllocatePoolWithTag),
    EXPORT(kKernel, ExFreePoolWithTag),
    EXPORT(kKernel, ExFreePool),

    // ntoskrnl.exe: strings, the registry, the version.
    EXPORT(kKernel, RtlInitUnicodeString),
    EXPORT(kKernel, RtlEqualUnicodeString),
    EXPORT(kKernel, RtlQueryRegistryValues),
    EXPORT(kKernel, PsGetVersion),

    // ntoskrnl.exe: memory descriptor lists.
    EXPORT_SITE(kKernel, IoAllocateMdl),
    EXPORT(kKernel, IoBuildPartialMdl),
    EXPORT(kKernel, IoFreeMdl),
    EXPORT_SITE(kKernel, MmMapLockedPagesSpecifyCache),

    // ntoskrnl.exe: devices, requests and cancellation; IofCompleteRequest fastcall.
    EXPORT(kKernel, IoCreateDevice),
    EXPORT(kKernel, IoDeleteDevice),
    EXPORT(kKernel, IofCompleteRequest),
    EXPORT(kKernel, IoCancelIrp),
    EXPORT(kKernel, IoAcquireCancelSpinLock),
    EXPORT(kKernel, IoReleaseCancelSpinLock),

    // ntoskrnl.exe: security descriptors and the object calls that apply them.
    EXPORT(kKernel, RtlCreateSecurityDescriptor),
    EXPORT(kKernel, RtlCreateAcl),
    EXPORT(kKernel, RtlAddAccessAllowedAce),
    EXPORT(kKernel, RtlSetDaclSecurityDescriptor),
    EXPORT(kKernel, ObOpenObjectByPointer),
    EXPORT(kKernel, ZwSetSecurityObject),
    EXPORT(kKernel, ZwClose),

    // ntoskrnl.exe: the C library's copies the compiler calls for RtlCopyMemory and kin; cdecl.
    Entry(kKernel, "memcpy", &AlignedEntry<&VeskKernelMemcpy>::Call),
    Entry(kKernel, "memmove", &AlignedEntry<&VeskKernelMemmove>::Call),
    Entry(kKernel, "memset", &AlignedEntry<&FillMemory>::Call),
    Entry(kKernel, "memcmp", &AlignedEntry<&CompareMemory>::Call),

    // NDIS.SYS: the protocol's registration and bindings.
    EXPORT(kNdis, NdisRegisterProtocol),
    EXPORT(kNdis, NdisDeregisterProtocol),
    EXPORT(kNdis, NdisOpenAdapter),
    EXPORT(kNdis, NdisCloseAdapter),
    EXPORT(kNdis, NdisCompleteUnbindAdapter),

    // NDIS.SYS: packets and their pools (chaining and queries are macros on the platform).
    EXPORT_SITE(kNdis, NdisAllocatePacketPool),
    EXPORT(kNdis, NdisFreePacketPool),
    EXPORT_SITE(kNdis, NdisAllocatePacket),
    EXPORT(kNdis, NdisFreePacket),
    EXPORT(kNdis, NdisUnchainBufferAtFront),

    // NDIS.SYS: sends, transfers, requests, resets.
    EXPORT(kNdis, NdisSend),
    EXPORT(kNdis, NdisTransferData),
    EXPORT(kNdis, NdisRequest),
    EXPORT(kNdis, NdisReset),

    // NDIS.SYS: events.
    EXPORT(kNdis, NdisInitializeEvent),
    EXPORT(kNdis, NdisSetEvent),
    EXPORT(kNdis, NdisResetEvent),
    EXPORT(kNdis, NdisWaitEvent),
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

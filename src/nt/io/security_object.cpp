// Kernel handles to device objects and setting an object's DACL through one: ObOpenObjectByPointer,
// ZwSetSecurityObject and ZwClose, for a device's access rule. The DACL that is set becomes the
// rule that every later open of the device is checked against. Verifier rule:
// "object.bad-handle" (closing a handle that is not open: a bug check on NT). Teardown:
// "teardown.kernel-handles".
#include <ntddk.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nt/core/irql.hpp"
#include "nt/core/teardown.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/device.hpp"
#include "nt/io/security.hpp"

namespace vesk::nt::io {
namespace {

constexpr USHORT kSelfRelative = 0x8000;
constexpr std::uintptr_t kFirstHandle = 0x80000004;  // kernel handles have the top bit on x86
constexpr std::uintptr_t kHandleStep = 4;

struct KernelHandle {
    PDEVICE_OBJECT object = nullptr;  // nullptr: the slot is free
    ACCESS_MASK granted = 0;
};

std::mutex g_lock;
std::vector<KernelHandle> g_handles;  // slot i is handle kFirstHandle + i * kHandleStep; guarded by g_lock

// Caller holds g_lock. The open slot a handle names, or nullptr.
KernelHandle* Find(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kFirstHandle || (value - kFirstHandle) % kHandleStep != 0) return nullptr;
    const std::size_t slot = (value - kFirstHandle) / kHandleStep;
    if (slot >= g_handles.size() || g_handles[slot].object == nullptr) return nullptr;
    return &g_handles[slot];
}

std::size_t OpenHandles() {
    std::lock_guard hold(g_lock);
    std::size_t open = 0;
    for (const KernelHandle& handle : g_handles) open += handle.object != nullptr;
    return open;
}

// The DACL of a descriptor in either form; `present` false when it carries none.
const ACL* DaclOf(const SECURITY_DESCRIPTOR* descriptor, bool& present) {
    present = (descriptor->Control & SE_DACL_PRESENT) != 0;
    if (!present) return nullptr;
    if ((descriptor->Control & kSelfRelative) == 0) return descriptor->Dacl;
    // Self-relative: the pointer fields hold 32-bit offsets from the descriptor's start.
    ULONG offset;
    std::memcpy(&offset, reinterpret_cast<const UCHAR*>(descriptor) + 16, sizeof(offset));
    return offset == 0 ? nullptr : reinterpret_cast<const ACL*>(reinterpret_cast<const UCHAR*>(descriptor) + offset);
}

const bool g_registered = teardown::Register({
    .name = "kernel-handles",
    .start = nullptr,
    .check =
        [] {
            if (const std::size_t open = OpenHandles(); open != 0) {
                verifier::Report("teardown.kernel-handles", std::to_string(open) + " kernel handle(s) were never closed");
            }
        },
    .stop =
        [] {
            std::lock_guard hold(g_lock);
            g_handles.clear();
        },
});

}  // namespace
}  // namespace vesk::nt::io

using namespace vesk::nt;
using namespace vesk::nt::io;

extern "C" NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                                                ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ObOpenObjectByPointer");
    // Only what a driver needs for its own device: a kernel-mode open, no access state, any type.
    (void)ObjectType;
    if (Handle == nullptr || PassedAccessState != nullptr || AccessMode != KernelMode ||
        (HandleAttributes & ~ULONG{OBJ_KERNEL_HANDLE}) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto device = static_cast<PDEVICE_OBJECT>(Object);
    if (!IsDevice(device)) return STATUS_INVALID_PARAMETER;  // only device objects are objects here
    std::lock_guard hold(g_lock);
    std::size_t slot = 0;
    while (slot < g_handles.size() && g_handles[slot].object != nullptr) ++slot;
    if (slot == g_handles.size()) g_handles.emplace_back();
    g_handles[slot] = KernelHandle{device, DesiredAccess};
    *Handle = reinterpret_cast<HANDLE>(kFirstHandle + slot * kHandleStep);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                              PSECURITY_DESCRIPTOR SecurityDescriptor) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetSecurityObject");
    PDEVICE_OBJECT device = nullptr;
    {
        std::lock_guard hold(g_lock);
        const KernelHandle* open = Find(Handle);
        if (open == nullptr) return STATUS_INVALID_HANDLE;
        if ((open->granted & WRITE_DAC) == 0) return STATUS_ACCESS_DENIED;
        device = open->object;
    }
    // Only the DACL is modelled: owner, group and SACL mean nothing to the rule.
    if (SecurityInformation != DACL_SECURITY_INFORMATION || SecurityDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(SecurityDescriptor);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return static_cast<NTSTATUS>(0xC0000079L);
    bool present = false;
    const ACL* dacl = DaclOf(descriptor, present);
    // No DACL, or a null one, admits everyone.
    auto rule = AccessRule::FromDacl(present ? dacl : nullptr);
    if (!rule.Ok()) return rule.Status();
    if (!SetDeviceAccessRule(device, std::move(rule.Value()))) return STATUS_INVALID_HANDLE;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    std::lock_guard hold(g_lock);
    KernelHandle* open = Find(Handle);
    if (open == nullptr) {
        verifier::Report("object.bad-handle", "ZwClose was given a handle that is not open");
        return STATUS_INVALID_HANDLE;
    }
    *open = KernelHandle{};
    return STATUS_SUCCESS;
}

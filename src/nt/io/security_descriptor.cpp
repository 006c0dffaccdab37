// Building security descriptors as the kernel's runtime library does: an absolute descriptor, an
// ACL in a caller's buffer and the allowed ACEs appended to it, in the platform's byte layout.
#include <ntddk.h>

#include <cstddef>
#include <cstring>

#include "nt/core/irql.hpp"

namespace {

// Builds an absolute security descriptor and its DACL in storage the caller owns; nothing here
// allocates. The expected order is to initialise the ACL, append allowed ACEs to it, initialise
// the descriptor and then attach the ACL. The ACL header carries the state between calls: AclSize
// is the fixed capacity, AceCount the number of entries, and the append position is found again on
// each call by walking the ACEs. Failures come back as status values, and there is no locking, so
// callers must serialise changes to a shared ACL.
constexpr NTSTATUS kStatusUnknownRevision = static_cast<NTSTATUS>(0xC0000058L);
constexpr NTSTATUS kStatusInvalidAcl = static_cast<NTSTATUS>(0xC0000077L);
constexpr NTSTATUS kStatusInvalidSid = static_cast<NTSTATUS>(0xC0000078L);
constexpr NTSTATUS kStatusInvalidSecurityDescriptor = static_cast<NTSTATUS>(0xC0000079L);
constexpr NTSTATUS kStatusAllottedSpaceExceeded = static_cast<NTSTATUS>(0xC0000099L);
constexpr USHORT kSelfRelative = 0x8000;
constexpr ULONG kMaximumSubAuthorities = 15;
constexpr ULONG kSidHeaderBytes = 8;  // revision, count, authority

// The length of a well-formed SID, or 0.
ULONG SidLength(PSID sid) {
    if (sid == nullptr) return 0;
    const auto* bytes = static_cast<const UCHAR*>(sid);
    if (bytes[0] != SID_REVISION || bytes[1] > kMaximumSubAuthorities) return 0;
    // Each subauthority takes four bytes, so a SID with two of them is 8 + 4 * 2 = 16 bytes long.
    return kSidHeaderBytes + 4 * ULONG{bytes[1]};
}

// Where the ACEs of a well-formed ACL end, or 0 when they run past AclSize.
ULONG AcesEnd(const ACL* acl) {
    // An ACL without ACEs yields 8, the size of its header, so 0 is free to mean failure.
    ULONG offset = sizeof(ACL);
    const auto* bytes = reinterpret_cast<const UCHAR*>(acl);
    for (USHORT index = 0; index < acl->AceCount; ++index) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return 0;
        ACE_HEADER header;
        // Copied out because AceSize is not checked for a multiple of four, so a later header may
        // be misaligned.
        std::memcpy(&header, bytes + offset, sizeof(header));
        // An ACE smaller than its own header is refused; with a size of zero the walk would read
        // the same header again.
        if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > acl->AclSize) return 0;
        offset += header.AceSize;
    }
    return offset;
}

}  // namespace

extern "C" NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Revision) {
    vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCreateSecurityDescriptor");
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return kStatusUnknownRevision;
    auto* descriptor = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    // Zeroed control bits mean absolute form with no DACL present.
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision) {
    vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCreateAcl");
    if (AclLength < sizeof(ACL)) return STATUS_BUFFER_TOO_SMALL;
    // AclSize is a 16-bit field, so a longer length would be truncated.
    if (AclRevision < ACL_REVISION || AclRevision > 4 || AclLength > 0xFFFF) return STATUS_INVALID_PARAMETER;
    Acl->AclRevision = static_cast<UCHAR>(AclRevision);
    Acl->Sbz1 = 0;
    // Rounds down so the capacity stays within the buffer: a length of 30 gives 28.
    Acl->AclSize = static_cast<USHORT>(AclLength & ~ULONG{3});  // ACEs are ULONG-aligned
    Acl->AceCount = 0;
    Acl->Sbz2 = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid) {
    vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlAddAccessAllowedAce");
    const ULONG sidLength = SidLength(Sid);
    if (sidLength == 0) return kStatusInvalidSid;
    if (Acl == nullptr || Acl->AclRevision < ACL_REVISION || Acl->AclRevision > 4 || AceRevision > 4) {
        return kStatusInvalidAcl;
    }
    const ULONG end = AcesEnd(Acl);
    if (end == 0) return kStatusInvalidAcl;
    // SidStart overlays the first bytes of the SID, so its offset is used instead of the
    // structure's size: a 12-byte SID makes an ACE of 8 + 12 = 20 bytes.
    const ULONG aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
    // An exact fit is accepted. The ACL is written only after this check, so a refused call leaves
    // it unchanged.
    if (end + aceSize > Acl->AclSize) return kStatusAllottedSpaceExceeded;

    auto* bytes = reinterpret_cast<UCHAR*>(Acl);
    const ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<USHORT>(aceSize)};
    std::memcpy(bytes + end, &header, sizeof(header));
    std::memcpy(bytes + end + offsetof(ACCESS_ALLOWED_ACE, Mask), &AccessMask, sizeof(AccessMask));
    std::memcpy(bytes + end + offsetof(ACCESS_ALLOWED_ACE, SidStart), Sid, sidLength);
    ++Acl->AceCount;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                       BOOLEAN DaclPresent, PACL Dacl, BOOLEAN DaclDefaulted) {
    vesk::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlSetDaclSecurityDescriptor");
    auto* descriptor = static_cast<PISECURITY_DESCRIPTOR>(SecurityDescriptor);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return kStatusUnknownRevision;
    // A self-relative descriptor holds offsets where the absolute form holds pointers, so Dacl
    // cannot be stored in it.
    if (descriptor->Control & kSelfRelative) return kStatusInvalidSecurityDescriptor;
    if (!DaclPresent) {
        // The Dacl field keeps its old value, so readers must test SE_DACL_PRESENT first.
        descriptor->Control = static_cast<USHORT>(descriptor->Control & ~SE_DACL_PRESENT);
        return STATUS_SUCCESS;
    }
    descriptor->Control = static_cast<USHORT>(descriptor->Control | SE_DACL_PRESENT);
    // Only the pointer is stored, so the ACL must outlive the descriptor's use. Null is accepted
    // and differs from an ACL with no ACEs: it admits everyone.
    descriptor->Dacl = Dacl;
    descriptor->Control = static_cast<USHORT>(DaclDefaulted ? descriptor->Control | SE_DACL_DEFAULTED
                                                            : descriptor->Control & ~SE_DACL_DEFAULTED);
    return STATUS_SUCCESS;
}

// The device's access rule: a descriptor whose DACL admits the local system and the
// Administrators group, each with all access, and nobody else. PASSIVE_LEVEL, in DriverEntry.
#include "vesx.h"

// A SID with room for the two subauthorities of the longer of the two.
typedef struct _WELL_KNOWN_SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[2];
} WELL_KNOWN_SID;

// S-1-5-First (Count 1) or S-1-5-First-Second (Count 2).
static VOID InitializeNtSid(WELL_KNOWN_SID* Sid, UCHAR Count, ULONG First, ULONG Second) {
    RtlZeroMemory(Sid, sizeof(*Sid));
    Sid->Revision = SID_REVISION;
    Sid->SubAuthorityCount = Count;
    Sid->IdentifierAuthority.Value[5] = SECURITY_NT_AUTHORITY_VALUE;
    Sid->SubAuthority[0] = First;
    Sid->SubAuthority[1] = Second;
}

// The ACL and its two ACEs: 8 + (8 + 12) + (8 + 16) bytes, in a buffer aligned for the ACEs.
#define DEVICE_ACL_BYTES 64

NTSTATUS RestrictDeviceAccess(PDEVICE_OBJECT DeviceObject) {
    WELL_KNOWN_SID SystemSid;
    WELL_KNOWN_SID AdministratorsSid;
    InitializeNtSid(&SystemSid, 1, SECURITY_LOCAL_SYSTEM_RID, 0);
    InitializeNtSid(&AdministratorsSid, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);

    ULONG AclBuffer[DEVICE_ACL_BYTES / sizeof(ULONG)];
    PACL Acl = (PACL)AclBuffer;
    SECURITY_DESCRIPTOR Descriptor;
    NTSTATUS Status = RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(Status)) {
        Status = RtlCreateAcl(Acl, sizeof(AclBuffer), ACL_REVISION);
    }
    if (NT_SUCCESS(Status)) {
        Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, GENERIC_ALL, &SystemSid);
    }
    if (NT_SUCCESS(Status)) {
        Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, GENERIC_ALL, &AdministratorsSid);
    }
    if (NT_SUCCESS(Status)) {
        Status = RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, Acl, FALSE);
    }
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    // The object manager copies the descriptor during the call; the locals may go afterwards.
    HANDLE Handle = NULL;
    Status = ObOpenObjectByPointer(DeviceObject, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = ZwSetSecurityObject(Handle, DACL_SECURITY_INFORMATION, &Descriptor);
    ZwClose(Handle);
    return Status;
}

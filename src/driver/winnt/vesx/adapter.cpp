// The adapter name lookup: "\Device\" followed by the registry value "NIC Binding", read anew at
// every open. PASSIVE_LEVEL, in the thread of the create request; no locks.
#include "vesx.h"

#define ADAPTER_NAME_PREFIX_BYTES 16   // "\Device\" as eight UTF-16 code units, no terminator
#define ADAPTER_NAME_PADDING_BYTES 64  // zeros behind the value, so that the name always ends

// The bytes of the name's text behind the prefix: the value up to its first null character. An
// odd last byte meets the zeros behind the copied value and makes one more character.
static ULONG NameTextBytes(const UCHAR* Value, ULONG ValueLength) {
    ULONG Offset = 0;
    while (Offset < ValueLength) {
        UCHAR High = Offset + 1 < ValueLength ? Value[Offset + 1] : 0;
        if (Value[Offset] == 0 && High == 0) {
            break;
        }
        Offset += sizeof(WCHAR);
    }
    return Offset;
}

// On STATUS_SUCCESS *AdapterName holds a new buffer the caller frees with ExFreePool; on any other
// status it is not written and nothing is allocated.
NTSTATUS QueryAdapterName(PWSTR* AdapterName) {
    WCHAR ValueName[] = L"NIC Binding";
    RTL_QUERY_REGISTRY_TABLE QueryTable[5];
    RtlZeroMemory(QueryTable, sizeof(QueryTable));
    QueryTable[0].QueryRoutine = AdapterNameQueryRoutine;
    QueryTable[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    QueryTable[0].Name = ValueName;
    QueryTable[0].EntryContext = AdapterName;
    QueryTable[0].DefaultType = REG_SZ;
    QueryTable[0].DefaultData = NULL;
    QueryTable[0].DefaultLength = 0;

    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                  L"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vesk",
                                  QueryTable, NULL, NULL);
}

// Called once by RtlQueryRegistryValues with the value as stored. EntryContext is the caller's
// PWSTR variable.
NTSTATUS NTAPI AdapterNameQueryRoutine(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                       PVOID Context, PVOID EntryContext) {
    UNREFERENCED_PARAMETER(ValueName);
    UNREFERENCED_PARAMETER(Context);

    if (ValueType != REG_SZ) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The name must fit a counted string behind its prefix. The value's length is tested before
    // the size is summed, so that no length can wrap the sum into a small buffer; the text is
    // measured too, because RtlInitUnicodeString would silently cut a name too long to be counted
    // with its terminator, and the open would then name another adapter.
    if (ValueLength > (ULONG)UNICODE_STRING_MAX_BYTES - ADAPTER_NAME_PREFIX_BYTES ||
        ADAPTER_NAME_PREFIX_BYTES + NameTextBytes((const UCHAR*)ValueData, ValueLength) >
            (ULONG)UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T BufferSize = (SIZE_T)ValueLength + ADAPTER_NAME_PREFIX_BYTES + ADAPTER_NAME_PADDING_BYTES;
    PUCHAR Buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, BufferSize, VESX_POOL_TAG);
    if (Buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlCopyMemory(Buffer, L"\\Device\\", ADAPTER_NAME_PREFIX_BYTES);
    RtlCopyMemory(Buffer + ADAPTER_NAME_PREFIX_BYTES, ValueData, ValueLength);
    // The stored value need not end in a null, and its length may be odd.
    RtlZeroMemory(Buffer + ADAPTER_NAME_PREFIX_BYTES + ValueLength, ADAPTER_NAME_PADDING_BYTES);

    *(PWSTR*)EntryContext = (PWSTR)Buffer;
    return STATUS_SUCCESS;
}

// RtlInitUnicodeString and RtlEqualUnicodeString.
#include <ntddk.h>

// Wraps a terminated string as a counted one and compares counted strings. Nothing is copied, so
// the source must outlive the UNICODE_STRING that points at it.
extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    // As NT does: a longer source is cut to what a counted string holds with its terminator.
    constexpr SIZE_T kLongest = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
    SIZE_T bytes = 0;
    // Counts bytes, not characters: u"abc" gives Length 6 and MaximumLength 8. Stopping at
    // kLongest keeps both within a USHORT.
    for (PCWSTR at = SourceString; *at != 0 && bytes < kLongest; ++at) {
        bytes += sizeof(WCHAR);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

namespace {

// Only a to z change; every other code unit must match exactly.
WCHAR UpcaseAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

}  // namespace

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive) {
    // Equal lengths let one count bound both buffers. Two empty strings are equal without Buffer
    // being read, so it may be null.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    const USHORT count = String1->Length / sizeof(WCHAR);
    for (USHORT i = 0; i < count; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = UpcaseAscii(a);
            b = UpcaseAscii(b);
        }
        if (a != b) {
            return FALSE;
        }
    }
    return TRUE;
}

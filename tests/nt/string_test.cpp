// Counted strings: RtlInitUnicodeString and RtlEqualUnicodeString.
#include <ntddk.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how a counted string is set up from terminated text and how two of them compare. Lengths
// are in bytes, so the 12 characters of the device name give 24, or 26 with the terminator, and
// 40000 characters meet the cap.
TEST(UnicodeString, InitCountsBytesWithoutTheTerminatorAndCapsAsNtDoes) {
    static const std::u16string kLong(40000, u'a');
    struct Row {
        const char* name;
        PCWSTR source;
        USHORT length;
        USHORT maximumLength;
    };
    // Lengths in bytes; the longest a counted string holds with its terminator is 65532 + 2.
    const Row rows[] = {
        {"NULL source", nullptr, 0, 0},
        {"empty", u"", 0, 2},
        {"device name", u"\\Device\\vesk", 24, 26},
        {"longer than a counted string holds", kLong.c_str(), 65532, 65534},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts with values no row expects, so a call that leaves the lengths unwritten fails,
        // even for the NULL source.
        UNICODE_STRING string{7, 7, nullptr};
        RtlInitUnicodeString(&string, row.source);
        EXPECT_EQ(string.Length, row.length);
        EXPECT_EQ(string.MaximumLength, row.maximumLength);
        // Compares pointers: the string refers to the source text and holds no copy.
        EXPECT_EQ(string.Buffer, row.source);
    }
}

TEST(UnicodeString, EqualComparesLengthsAndCharactersWithOptionalCase) {
    struct Row {
        const char* name;
        PCWSTR a;
        PCWSTR b;
        BOOLEAN caseInsensitive;
        BOOLEAN equal;
    };
    // '[' and '{' differ by 0x20, just like a letter's two cases, so folding by that bit alone
    // would wrongly match them.
    const Row rows[] = {
        {"same text", u"NIC Binding", u"NIC Binding", FALSE, TRUE},
        {"case differs, sensitive", u"NIC Binding", u"nic binding", FALSE, FALSE},
        {"case differs, insensitive", u"NIC Binding", u"nic bINDING", TRUE, TRUE},
        {"prefix only", u"NIC", u"NIC Binding", TRUE, FALSE},
        {"non-letters are not folded", u"[", u"{", TRUE, FALSE},
        {"both empty", u"", u"", FALSE, TRUE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, row.a);
        RtlInitUnicodeString(&b, row.b);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, row.caseInsensitive), row.equal);
    }
}

}  // namespace

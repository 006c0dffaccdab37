// The adapter name lookup: "\Device\" and the text of "NIC Binding", read at every open. The
// lookup is called directly here (PASSIVE_LEVEL, in a running machine) and through opens.
#include <gtest/gtest.h>
#include <ndis.h>
#include <ntddk.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/support.hpp"
#include "nt/core/faults.hpp"
#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

using testbench::Bench;

// Builds the bytes a registry value would hold, two for each character. Only the text is copied;
// the terminator comes from the vector's own zero fill. So u"vesk0" gives 12 bytes with its
// terminator and 10 without.
std::vector<std::byte> Bytes(std::u16string_view text, bool terminated = true) {
    std::vector<std::byte> bytes((text.size() + (terminated ? 1 : 0)) * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

// Adds a single byte, the only way here to get data of odd length, since Bytes always yields whole
// characters.
std::vector<std::byte> Plus(std::vector<std::byte> bytes, std::byte last) {
    bytes.push_back(last);
    return bytes;
}

// The longest text that still fits a counted string, with its terminator, behind "\Device\":
// (65534 - 2 - 16) / 2 characters.
constexpr std::size_t kLongestText = (UNICODE_STRING_MAX_BYTES - sizeof(WCHAR) - 16) / sizeof(WCHAR);

TEST(AdapterNameLookup, GivesTheDevicePrefixFollowedByTheValuesTextUpToItsFirstNull) {
    struct Row {
        const char* name;
        std::vector<std::byte> value;  // REG_SZ data as stored
        std::u16string expected;
    };
    // 32758 characters. With the 8 of the prefix and the terminator that is 32767 characters, or
    // 65534 bytes, exactly the limit.
    const std::u16string longest(kLongestText, u'a');
    // The embedded-null row passes its length, 6, explicitly; built from the bare literal, the
    // string would end at "ves" and the row would test nothing new.
    const Row rows[] = {
        {"text with its terminator", Bytes(u"vesk0"), u"\\Device\\vesk0"},
        {"text without a terminator", Bytes(u"vesk0", false), u"\\Device\\vesk0"},
        // The odd byte meets the zeros behind the value and makes one more character.
        {"odd length, last byte a letter", Plus(Bytes(u"vesk0", false), std::byte{'1'}), u"\\Device\\vesk01"},
        {"odd length, last byte zero", Plus(Bytes(u"vesk0", false), std::byte{0}), u"\\Device\\vesk0"},
        {"embedded null", Bytes(std::u16string(u"ves\0k0", 6)), u"\\Device\\ves"},
        {"empty text", Bytes(u""), u"\\Device\\"},
        {"no bytes at all", {}, u"\\Device\\"},
        {"longest text a counted string holds", Bytes(longest), u"\\Device\\" + longest},
    };
    Bench bench;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bench.SetNicBindingBytes(REG_SZ, row.value);
        PWSTR name = nullptr;
        ASSERT_EQ(QueryAdapterName(&name), STATUS_SUCCESS);
        ASSERT_NE(name, nullptr);
        // Built from the bare pointer, the string runs to the first null, so this also needs the
        // lookup to have terminated its result.
        EXPECT_EQ(std::u16string(name), row.expected);
        UNICODE_STRING counted;
        RtlInitUnicodeString(&counted, name);
        // For the longest row this is 32766 characters, or 65532 bytes. Length is a 16-bit count,
        // so a much longer name could not be described by it at all.
        EXPECT_EQ(counted.Length, row.expected.size() * sizeof(WCHAR)) << "the name fits a counted string whole";
        // No handle is open, so the one block is the name itself. It belongs to the caller, who
        // must free it with ExFreePool.
        EXPECT_EQ(DriverBlocks(), 1u);
        ExFreePool(name);
        EXPECT_EQ(DriverBlocks(), 0u);
    }
}

TEST(AdapterNameLookup, FailsWithoutAllocatingAnythingForValuesThatAreNoAdapterName) {
    struct Row {
        const char* name;
        std::function<void(Bench&)> setup;
        NTSTATUS expected;
    };
    // One character more makes 65536 bytes with prefix and terminator, two over the limit.
    const std::u16string tooLong(kLongestText + 1, u'a');
    // Rows that differ only in the terminator must fail alike: the limit counts the terminator the
    // result needs, whether or not the value brings one.
    const Row rows[] = {
        {"REG_EXPAND_SZ with nothing to expand",
         [](Bench& b) { b.SetNicBinding(u"vesk0", REG_EXPAND_SZ); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"REG_MULTI_SZ holding one string",
         [](Bench& b) { b.SetNicBindingBytes(REG_MULTI_SZ, Bytes(std::u16string(u"vesk0\0", 6))); },
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"REG_BINARY", [](Bench& b) { b.SetNicBindingBytes(REG_BINARY, Bytes(u"vesk0")); },
         STATUS_OBJECT_NAME_NOT_FOUND},
        // Required, with no default: the registry's own failure.
        {"value missing", [](Bench& b) { b.RemoveNicBinding(); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"key missing", [](Bench& b) { b.RemoveServiceKey(); }, STATUS_OBJECT_NAME_NOT_FOUND},
        // Too long for a counted string after the prefix (decided: the lookup fails).
        {"one character too long, unterminated",
         [&](Bench& b) { b.SetNicBindingBytes(REG_SZ, Bytes(tooLong, false)); }, STATUS_INSUFFICIENT_RESOURCES},
        {"one character too long, terminated",
         [&](Bench& b) { b.SetNicBindingBytes(REG_SZ, Bytes(tooLong)); }, STATUS_INSUFFICIENT_RESOURCES},
        {"odd byte past the longest text",
         [](Bench& b) {
             // 65516 bytes of text and one more. The odd byte is completed by a zero and counts as
             // a whole character, which makes 32759, one too many. Rounding the length down would
             // let this value through.
             b.SetNicBindingBytes(REG_SZ, Plus(Bytes(std::u16string(kLongestText, u'a'), false), std::byte{'a'}));
         },
         STATUS_INSUFFICIENT_RESOURCES},
        {"far too long", [](Bench& b) { b.SetNicBindingBytes(REG_SZ, Bytes(std::u16string(0x10000, u'a'))); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"no pool for the name", [](Bench&) { nt::faults::FailNth(nt::faults::Site::Pool, 1); },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        // Runs once the driver is loaded, so an armed pool fault meets the lookup's first
        // allocation and not one made during loading.
        row.setup(bench);
        // A recognisable value that is never dereferenced. Starting from null would not reveal a
        // lookup that stores null on failure.
        PWSTR untouched = reinterpret_cast<PWSTR>(0x1234);
        PWSTR name = untouched;
        EXPECT_EQ(QueryAdapterName(&name), row.expected);
        // Disarms the fault before the checks and the teardown, so that it cannot reach the next
        // row's machine.
        nt::faults::Clear();
        EXPECT_EQ(name, untouched) << "the caller's variable is written only on success";
        EXPECT_EQ(DriverBlocks(), 0u);
    }
}

TEST(AdapterNameLookup, IsReadAgainAtEveryOpenSoAChangeBindsOnlyLaterHandles) {
    Bench bench;
    auto& first = bench.Adapter(u"vesk0");
    auto& second = bench.AddAdapter(u"vesk1");
    auto before = bench.Open();
    bench.SetNicBinding(u"vesk1");
    auto after = bench.Open();
    EXPECT_EQ(first.OpenBindings().size(), 1u);
    EXPECT_EQ(second.OpenBindings().size(), 1u);

    // Each handle sends on the adapter that was named when it was opened.
    const auto frame = Frame(60);
    EXPECT_EQ(before.Write(frame).status, STATUS_SUCCESS);
    EXPECT_EQ(after.Write(frame).status, STATUS_SUCCESS);
    // One frame on each adapter rules out a handle that follows the value: had the first handle
    // moved to vesk1, the counts would be 0 and 2.
    EXPECT_EQ(first.Sent().size(), 1u);
    EXPECT_EQ(second.Sent().size(), 1u);
}

}  // namespace
}  // namespace vesk::driver_test

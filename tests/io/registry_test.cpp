// The registry and RtlQueryRegistryValues: what a query routine is given for each kind of value
// and flag, and when it is not called at all.
#include "nt/io/registry.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::iotest {
namespace {

namespace registry = nt::registry;
using registry::Terminator;

// A view doesn't promise a terminator, so tests copy it into a std::u16string before passing
// c_str() to RtlQueryRegistryValues.
constexpr std::u16string_view kKey = registry::kDefaultServiceKey;

// One call as the routine saw it. The data is kept as raw bytes so that odd lengths and missing
// terminators show up in a comparison, which covers name, type and data together.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<std::byte> data;
    bool operator==(const Call&) const = default;
};

// The query routine: records each call and answers with `answer`.
struct Recorder {
    std::vector<Call> calls;
    NTSTATUS answer = STATUS_SUCCESS;
};

// The recorder arrives through the query's context, and the entry's own context is expected to be
// the same pointer. A table that uses this routine must therefore set EntryContext to the recorder
// as well, or the check fails. Name and data are copied, so nothing recorded depends on the
// caller's buffers after the return.
NTSTATUS NTAPI Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    auto& recorder = *static_cast<Recorder*>(context);
    EXPECT_EQ(entryContext, &recorder);
    const auto* bytes = static_cast<const std::byte*>(data);
    recorder.calls.push_back({std::u16string(name), type, std::vector<std::byte>(bytes, bytes + length)});
    return recorder.answer;
}

// Adds no terminator: the view's length alone decides. u"abc" gives 6 bytes, and {u"adapter\0", 8}
// gives 16 with the terminator counted in.
std::vector<std::byte> Bytes(std::u16string_view text) {
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(bytes, bytes + text.size() * sizeof(char16_t));
}

// Gives the four bytes as a ULONG lies in memory, in the host's byte order, to match what a
// REG_DWORD query hands over.
std::vector<std::byte> Dword(ULONG value) {
    std::vector<std::byte> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

class Registry : public ::testing::Test {
protected:
    // machine_ is declared further down but is still built before this body runs, so the key has a
    // registry to go into. The check is an EXPECT because an ASSERT returns from its function,
    // which a constructor doesn't allow.
    Registry() { EXPECT_EQ(registry::CreateKey(kKey), STATUS_SUCCESS); }

    // Queries one value by name with `flags` (and an optional default) into the recorder.
    NTSTATUS QueryOne(const char16_t* name, ULONG flags, ULONG defaultType = REG_NONE,
                      const char16_t* defaultText = nullptr) {
        // The second entry stays all zero. An entry with neither routine nor name ends the table,
        // and without it the query would read past the array.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].QueryRoutine = &Record;
        table[0].Flags = flags;
        table[0].Name = const_cast<PWSTR>(name);
        table[0].EntryContext = &recorder_;
        // The type decides whether there is a default: with REG_NONE the text is ignored even when
        // given. DefaultLength stays zero, so a text default is measured by its terminator.
        table[0].DefaultType = defaultType;
        table[0].DefaultData = const_cast<char16_t*>(defaultText);
        std::u16string key(kKey);
        return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), table, &recorder_, nullptr);
    }

    nt::Machine machine_{nt::MachineOptions{}};
    Recorder recorder_;
};

TEST_F(Registry, TheRoutineGetsEachValueAsStoredOrSplitAndExpandedWithoutNoexpand) {
    // Under NOEXPAND the routine sees exactly the stored type, bytes and length. Without it a
    // REG_MULTI_SZ comes one REG_SZ string at a time and a REG_EXPAND_SZ comes expanded as
    // REG_SZ (SystemRoot is C:\WINDOWS); other types are as stored either way.
    constexpr ULONG kNoexpand = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    // Both flag sets include REQUIRED, so a value that was not found would fail the query and
    // could not pass as one that produced no calls.
    constexpr ULONG kExpand = RTL_QUERY_REGISTRY_REQUIRED;
    struct Row {
        const char* name;
        ULONG type;
        std::vector<std::byte> stored;
        ULONG flags;
        // The expected calls in order, without the name, which the loop below adds since it is the
        // same for each.
        std::vector<std::pair<ULONG, std::vector<std::byte>>> expect;
    };
    // The length is given because the text holds null characters and would otherwise end at the
    // first. It is 4 for "one" and its terminator, 4 for "two" and its own, and 1 for the null
    // that closes the list.
    const std::u16string_view multi(u"one\0two\0\0", 9);
    // The counts include the terminators. %SystemRoot%\x is 12 + 2 + 1 = 15 characters and becomes
    // C:\WINDOWS\x with 10 + 2 + 1 = 13. A variable that is not known stays in the text as
    // written. A list of one null holds no strings, so the query succeeds without a call. The
    // three-byte REG_SZ shows that a length is neither rounded nor padded.
    const Row rows[] = {
        {"REG_SZ with its terminator",
         REG_SZ,
         Bytes({u"adapter\0", 8}),
         kNoexpand,
         {{REG_SZ, Bytes({u"adapter\0", 8})}}},
        {"REG_SZ without a terminator", REG_SZ, Bytes(u"adapter"), kNoexpand, {{REG_SZ, Bytes(u"adapter")}}},
        {"REG_SZ of odd length",
         REG_SZ,
         {std::byte{'a'}, std::byte{0}, std::byte{'b'}},
         kNoexpand,
         {{REG_SZ, {std::byte{'a'}, std::byte{0}, std::byte{'b'}}}}},
        {"REG_EXPAND_SZ under NOEXPAND",
         REG_EXPAND_SZ,
         Bytes({u"%SystemRoot%\\x\0", 15}),
         kNoexpand,
         {{REG_EXPAND_SZ, Bytes({u"%SystemRoot%\\x\0", 15})}}},
        {"REG_EXPAND_SZ expanded",
         REG_EXPAND_SZ,
         Bytes({u"%SystemRoot%\\x\0", 15}),
         kExpand,
         {{REG_SZ, Bytes({u"C:\\WINDOWS\\x\0", 13})}}},
        {"REG_EXPAND_SZ with an unknown variable",
         REG_EXPAND_SZ,
         Bytes({u"%Nope%\0", 7}),
         kExpand,
         {{REG_SZ, Bytes({u"%Nope%\0", 7})}}},
        {"REG_MULTI_SZ under NOEXPAND",
         REG_MULTI_SZ,
         Bytes(multi),
         kNoexpand,
         {{REG_MULTI_SZ, Bytes(multi)}}},
        {"REG_MULTI_SZ split",
         REG_MULTI_SZ,
         Bytes(multi),
         kExpand,
         {{REG_SZ, Bytes({u"one\0", 4})}, {REG_SZ, Bytes({u"two\0", 4})}}},
        {"REG_MULTI_SZ holding nothing", REG_MULTI_SZ, Bytes({u"\0", 1}), kExpand, {}},
        {"REG_DWORD", REG_DWORD, Dword(0x12345678), kExpand, {{REG_DWORD, Dword(0x12345678)}}},
        {"REG_BINARY",
         REG_BINARY,
         {std::byte{1}, std::byte{2}, std::byte{3}},
         kExpand,
         {{REG_BINARY, {std::byte{1}, std::byte{2}, std::byte{3}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The recorder and the value name are shared by all rows. Calls are cleared here, and
        // SetValue then replaces the previous row's type and data.
        recorder_.calls.clear();
        ASSERT_EQ(registry::SetValue(kKey, u"NIC Binding", row.type, row.stored), STATUS_SUCCESS);
        EXPECT_EQ(QueryOne(u"NIC Binding", row.flags), STATUS_SUCCESS);
        std::vector<Call> expect;
        // Each string split from a REG_MULTI_SZ arrives under the name of the value it came from.
        for (const auto& [type, data] : row.expect) expect.push_back({u"NIC Binding", type, data});
        EXPECT_EQ(recorder_.calls, expect);
    }
}

TEST_F(Registry, AMissingValueIsAFailureWhenRequiredAndOtherwiseTheDefaultOrNothing) {
    struct Row {
        const char* name;
        ULONG flags;
        ULONG defaultType;
        NTSTATUS expect;
        std::vector<Call> expectCalls;
    };
    // A default doesn't rescue a required value. For an optional one it is passed to the routine
    // as if stored, with its terminator, so "dflt" is 5 characters. With REG_NONE the query
    // succeeds and the routine is not called, although the loop passes the same text.
    const Row rows[] = {
        {"required, with a default", RTL_QUERY_REGISTRY_REQUIRED, REG_SZ, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"optional, with a default",
         0,
         REG_SZ,
         STATUS_SUCCESS,
         {{u"Missing", REG_SZ, Bytes({u"dflt\0", 5})}}},
        {"optional, without a default", 0, REG_NONE, STATUS_SUCCESS, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_.calls.clear();
        EXPECT_EQ(QueryOne(u"Missing", row.flags, row.defaultType, u"dflt"), row.expect);
        EXPECT_EQ(recorder_.calls, row.expectCalls);
    }
}

TEST_F(Registry, AMissingKeyFailsWithoutCallingTheRoutine) {
    // Removes the key the constructor made. The status is then the same as for a missing value
    // under an existing key.
    ASSERT_EQ(registry::DeleteKey(kKey), STATUS_SUCCESS);
    EXPECT_EQ(QueryOne(u"NIC Binding", RTL_QUERY_REGISTRY_REQUIRED), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(Registry, TheRoutinesFailureEndsTheQueryWithItsStatus) {
    ASSERT_EQ(registry::SetText(kKey, u"First", REG_SZ, u"a"), STATUS_SUCCESS);
    ASSERT_EQ(registry::SetText(kKey, u"Second", REG_SZ, u"b"), STATUS_SUCCESS);
    // Two entries and the zeroed one that ends the table. Their flags stay 0, so the first failure
    // can't come from a REQUIRED check.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    for (int i = 0; i < 2; ++i) {
        table[i].QueryRoutine = &Record;
        table[i].EntryContext = &recorder_;
    }
    table[0].Name = const_cast<PWSTR>(u"First");
    table[1].Name = const_cast<PWSTR>(u"Second");
    recorder_.answer = STATUS_INSUFFICIENT_RESOURCES;
    std::u16string key(kKey);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), table, &recorder_, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // Entries run in table order and the first failure stops the rest, so "Second" is never seen.
    // The size is asserted before the element is read.
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(recorder_.calls[0].name, u"First");
}

TEST_F(Registry, KeysAndValueNamesAreFoundWhateverTheirCase) {
    // Stored without a terminator, so the bytes expected at the end are just those of "x".
    ASSERT_EQ(registry::SetText(kKey, u"NIC Binding", REG_SZ, u"x", Terminator::Omitted), STATUS_SUCCESS);
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = &Record;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"nic BINDING");
    table[0].EntryContext = &recorder_;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                     u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\VESK", table,
                                     &recorder_, nullptr),
              STATUS_SUCCESS);
    // RTL_REGISTRY_SERVICES makes the path relative to the services key, so this reaches the same
    // key as the absolute path above.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Vesk", table, &recorder_, nullptr),
              STATUS_SUCCESS);
    // One call from each query. The routine gets the name as the table spells it, not as the value
    // was created.
    EXPECT_EQ(recorder_.calls, (std::vector<Call>(2, Call{u"nic BINDING", REG_SZ, Bytes(u"x")})));
}

TEST_F(Registry, AnEntryWithoutANameSeesEveryValueInTheOrderTheyWereCreated) {
    ASSERT_EQ(registry::SetDword(kKey, u"B", 2), STATUS_SUCCESS);
    ASSERT_EQ(registry::SetDword(kKey, u"A", 1), STATUS_SUCCESS);
    ASSERT_EQ(registry::SetDword(kKey, u"B", 3), STATUS_SUCCESS);  // replaced in place
    // Name stays null while a routine is set, which asks for all values of the key and not for
    // one.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].QueryRoutine = &Record;
    table[0].EntryContext = &recorder_;
    std::u16string key(kKey);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), table, &recorder_, nullptr),
              STATUS_SUCCESS);
    // B comes first because it was created first. Sorting by name, or moving a replaced value to
    // the end, would put A in front.
    EXPECT_EQ(recorder_.calls, (std::vector<Call>{{u"B", REG_DWORD, Dword(3)}, {u"A", REG_DWORD, Dword(1)}}));
}

TEST_F(Registry, DirectEntriesStoreTheValueAtEntryContext) {
    ASSERT_EQ(registry::SetDword(kKey, u"Count", 7), STATUS_SUCCESS);
    ASSERT_EQ(registry::SetText(kKey, u"Name", REG_SZ, u"abc"), STATUS_SUCCESS);
    ULONG count = 0;
    WCHAR text[8];
    // The fields are length, maximum length and buffer, both lengths in bytes: nothing stored yet,
    // with room for 16.
    UNICODE_STRING name{0, sizeof(text), text};
    WCHAR small[2];
    // Room for 4 bytes, while "abc" takes 6 even without its terminator.
    UNICODE_STRING tooSmall{0, sizeof(small), small};
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // With DIRECT no routine is called: the value is written to where EntryContext points. The
    // target must suit the value, a ULONG for a number and a prepared UNICODE_STRING for text.
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Count"), &count, REG_NONE, nullptr,
                0};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &name, REG_NONE, nullptr, 0};
    std::u16string key(kKey);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 7u);
    // Length counts bytes without the terminator: 6 / 2 = 3 characters. The terminator is still
    // written behind them, as the next check shows.
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / sizeof(WCHAR)), u"abc");
    EXPECT_EQ(name.Buffer[3], u'\0');

    table[1].EntryContext = &tooSmall;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key.c_str(), table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Registry, AQueryAbovePassiveLevelIsReported) {
    ASSERT_EQ(registry::SetText(kKey, u"NIC Binding", REG_SZ, u"x"), STATUS_SUCCESS);
    nt::verifier::Capture capture;
    KIRQL old;
    // The value exists and could be read, so the level is the one thing wrong with this query. Its
    // status is ignored because the report is what counts, and the level is restored before the
    // checks.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    (void)QueryOne(u"NIC Binding", RTL_QUERY_REGISTRY_REQUIRED);
    KeLowerIrql(old);
    EXPECT_TRUE(capture.Saw("irql.too-high"));
}

TEST_F(Registry, TheStoreRefusesBadPathsAndValuesUnderMissingKeys) {
    // A path must start at the registry root and have no empty component: this one lacks the root,
    // and the next has two backslashes in a row.
    EXPECT_EQ(registry::CreateKey(u"Machine\\X"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(registry::CreateKey(u"\\Registry\\Machine\\\\X"), STATUS_OBJECT_NAME_INVALID);
    // Setting a value doesn't create the missing key.
    EXPECT_EQ(registry::SetDword(u"\\Registry\\Machine\\Nowhere", u"V", 1), STATUS_OBJECT_NAME_NOT_FOUND);
    // SetText takes text types only, so a number type is refused and not stored as characters.
    EXPECT_EQ(registry::SetText(kKey, u"V", REG_DWORD, u"x"), STATUS_INVALID_PARAMETER);

    // One call creates a key two levels down, with Parameters not made beforehand. Deleting the
    // service key then takes everything below it but leaves its parent.
    ASSERT_EQ(registry::CreateKey(std::u16string(kKey) + u"\\Parameters\\Deep"), STATUS_SUCCESS);
    ASSERT_EQ(registry::DeleteKey(kKey), STATUS_SUCCESS);
    EXPECT_FALSE(registry::KeyExists(std::u16string(kKey) + u"\\Parameters"));
    EXPECT_TRUE(registry::KeyExists(registry::kServicesKey));
}

}  // namespace
}  // namespace vesk::iotest

// RtlQueryRegistryValues over the registry store: one snapshot of the key's values, then each
// table entry in order. Supported flags: REQUIRED, NOEXPAND and DIRECT.
#include <cstring>
#include <string>
#include <vector>

#include "nt/core/driver_call.hpp"
#include "nt/core/irql.hpp"
#include "nt/io/environment.hpp"
#include "nt/io/registry.hpp"

namespace vesk::nt::registry {
namespace {

constexpr ULONG kSupportedFlags =
    RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND | RTL_QUERY_REGISTRY_DIRECT;

std::size_t WideLength(PCWSTR text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// The text of a string value up to its first null (or all of it when it has none).
std::u16string_view TextOf(const std::byte* data, ULONG length) {
    std::u16string_view text(reinterpret_cast<const char16_t*>(data), length / sizeof(char16_t));
    return text.substr(0, text.find(u'\0'));
}

std::vector<std::byte> TerminatedBytes(std::u16string_view text) {
    std::vector<std::byte> bytes((text.size() + 1) * sizeof(char16_t));
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

struct Query {
    PRTL_QUERY_REGISTRY_TABLE entry;
    PVOID context;
};

// A driver's units see WCHAR as two-byte wchar_t (what L"..." gives), the stand-in's as char16_t:
// one representation under two names, so the routine's declared type differs from the pointer's
// in name only, and clang's function-type check is not asked to compare them.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
NTSTATUS CallRoutine(const Query& query, PWSTR valueName, ULONG type, std::vector<std::byte>& data) {
    // The routine gets a pointer it may read even for empty data.
    std::byte empty[sizeof(ULONG)]{};
    PVOID pointer = data.empty() ? static_cast<PVOID>(empty) : static_cast<PVOID>(data.data());
    DriverCallScope scope("RtlQueryRegistryValues query routine");
    return query.entry->QueryRoutine(valueName, type, pointer, static_cast<ULONG>(data.size()), query.context,
                                     query.entry->EntryContext);
}

// DIRECT: strings into the caller's UNICODE_STRING (its own buffer); values of up to four bytes
// into the ULONG at EntryContext; longer ones into a buffer whose first LONG gives its size
// (negative: data only; positive: length, type, then data).
NTSTATUS StoreDirect(const Query& query, ULONG type, const std::vector<std::byte>& data) {
    PVOID destination = query.entry->EntryContext;
    if (destination == nullptr) return STATUS_INVALID_PARAMETER;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto* string = static_cast<PUNICODE_STRING>(destination);
        std::size_t bytes = data.size();
        if (type != REG_MULTI_SZ && bytes >= sizeof(WCHAR) &&
            reinterpret_cast<const char16_t*>(data.data())[bytes / sizeof(WCHAR) - 1] == u'\0') {
            bytes -= sizeof(WCHAR);  // Length counts no terminator
        }
        if (string->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
        if (bytes + sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(string->Buffer, data.data(), bytes);
        string->Buffer[bytes / sizeof(WCHAR)] = 0;
        string->Length = static_cast<USHORT>(bytes);
        return STATUS_SUCCESS;
    }
    if (data.size() <= sizeof(ULONG)) {
        std::memcpy(destination, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    LONG size;
    std::memcpy(&size, destination, sizeof(size));
    const bool dataOnly = size < 0;
    const std::size_t room = static_cast<std::size_t>(dataOnly ? -static_cast<long long>(size) : size);
    const std::size_t header = dataOnly ? 0 : 2 * sizeof(ULONG);
    if (room < header + data.size()) return STATUS_BUFFER_TOO_SMALL;
    auto* bytes = static_cast<unsigned char*>(destination);
    if (!dataOnly) {
        const ULONG length = static_cast<ULONG>(data.size());
        std::memcpy(bytes, &length, sizeof(length));
        std::memcpy(bytes + sizeof(ULONG), &type, sizeof(type));
    }
    std::memcpy(bytes + header, data.data(), data.size());
    return STATUS_SUCCESS;
}

// Hands one value to the entry: as stored under NOEXPAND, else a REG_MULTI_SZ string by string
// and a REG_EXPAND_SZ expanded, both as REG_SZ.
NTSTATUS Deliver(const Query& query, PWSTR valueName, ULONG type, std::vector<std::byte> data) {
    const ULONG flags = query.entry->Flags;
    const bool expand = (flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
    if (expand && type == REG_EXPAND_SZ) {
        data =
            TerminatedBytes(io::ExpandEnvironmentText(TextOf(data.data(), static_cast<ULONG>(data.size()))));
        type = REG_SZ;
    }
    if (flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(query, type, data);
    if (!(expand && type == REG_MULTI_SZ)) return CallRoutine(query, valueName, type, data);

    // One call per string; the list ends at an empty string or at the end of the data.
    std::u16string_view rest(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    while (!rest.empty() && rest.front() != u'\0') {
        const auto end = rest.find(u'\0');
        std::vector<std::byte> one = TerminatedBytes(rest.substr(0, end));
        const NTSTATUS status = CallRoutine(query, valueName, REG_SZ, one);
        if (!NT_SUCCESS(status)) return status;
        rest = end == std::u16string_view::npos ? std::u16string_view{} : rest.substr(end + 1);
    }
    return STATUS_SUCCESS;
}

std::vector<std::byte> DefaultData(const RTL_QUERY_REGISTRY_TABLE& entry) {
    std::size_t length = entry.DefaultLength;
    if (length == 0 && entry.DefaultData != nullptr) {
        // A zero length means: measure the string, with its terminator(s).
        const auto* text = static_cast<PCWSTR>(entry.DefaultData);
        if (entry.DefaultType == REG_SZ || entry.DefaultType == REG_EXPAND_SZ) {
            length = (WideLength(text) + 1) * sizeof(WCHAR);
        } else if (entry.DefaultType == REG_MULTI_SZ) {
            std::size_t units = 0;
            while (text[units] != 0 || text[units + 1] != 0) ++units;
            length = (units + 2) * sizeof(WCHAR);
        }
    }
    const auto* bytes = static_cast<const std::byte*>(entry.DefaultData);
    return bytes == nullptr ? std::vector<std::byte>{} : std::vector<std::byte>(bytes, bytes + length);
}

const StoredValue* Find(const std::vector<StoredValue>& values, PCWSTR name) {
    const std::u16string_view wanted(name, WideLength(name));
    auto fold = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    for (const StoredValue& value : values) {
        if (value.name.size() != wanted.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < wanted.size(); ++i) same = fold(value.name[i]) == fold(wanted[i]);
        if (same) return &value;
    }
    return nullptr;
}

}  // namespace
}  // namespace vesk::nt::registry

using namespace vesk::nt;

extern "C" NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                                 PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                                 PVOID Environment) {
    (void)Environment;  // expansion uses the machine's fixed environment
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    if (Path == nullptr || QueryTable == nullptr) return STATUS_INVALID_PARAMETER;

    std::u16string key;
    if (RelativeTo == RTL_REGISTRY_ABSOLUTE) {
        key = Path;
    } else if (RelativeTo == RTL_REGISTRY_SERVICES) {
        key = std::u16string(registry::kServicesKey) + u'\\' + Path;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    auto values = registry::QueryValues(key);
    if (!values.Ok()) return values.Status();

    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
        const bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        if ((entry->Flags & ~registry::kSupportedFlags) != 0 || (!direct && entry->QueryRoutine == nullptr) ||
            (direct && entry->Name == nullptr)) {
            return STATUS_INVALID_PARAMETER;
        }
        const registry::Query query{entry, Context};
        NTSTATUS status = STATUS_SUCCESS;
        if (entry->Name == nullptr) {
            // No name: the routine sees every value of the key.
            for (const registry::StoredValue& value : values.Value()) {
                std::u16string name = value.name;
                status = registry::Deliver(query, name.data(), value.type, value.data);
                if (!NT_SUCCESS(status)) return status;
            }
            continue;
        }
        if (const registry::StoredValue* value = registry::Find(values.Value(), entry->Name)) {
            status = registry::Deliver(query, entry->Name, value->type, value->data);
        } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (entry->DefaultType != REG_NONE) {
            status = registry::Deliver(query, entry->Name, entry->DefaultType, registry::DefaultData(*entry));
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

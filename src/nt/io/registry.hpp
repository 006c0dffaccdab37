// The machine's registry: keys by case-insensitive absolute path ("\Registry\Machine\..."), each
// with typed values kept exactly as they were stored. Tests set it up through this API; drivers
// read it with RtlQueryRegistryValues. Emptied when a machine starts and when it stops.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nt/io/result.hpp"

namespace vesk::nt::registry {

// The key the loader passes to a driver by default.
inline constexpr std::u16string_view kDefaultServiceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vesk";
// Where RTL_REGISTRY_SERVICES paths are relative to.
inline constexpr std::u16string_view kServicesKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

struct StoredValue {
    std::u16string name;  // as given when it was set
    ULONG type = REG_NONE;
    std::vector<std::byte> data;
};

// Whether text values get their terminating null.
enum class Terminator : bool { Omitted, Included };

// Creates the key and any missing parents; an existing key is left as it is. Paths are absolute,
// start with "\Registry\" and have no empty components: STATUS_OBJECT_NAME_INVALID otherwise.
NTSTATUS CreateKey(std::u16string_view path);
// Removes the key with its values and subkeys; STATUS_OBJECT_NAME_NOT_FOUND when it is missing.
NTSTATUS DeleteKey(std::u16string_view path);
bool KeyExists(std::u16string_view path);

// Stores a value under an existing key (STATUS_OBJECT_NAME_NOT_FOUND when the key is missing),
// replacing one of the same name. The bytes are kept exactly, whatever the type says.
NTSTATUS SetValue(std::u16string_view key, std::u16string_view name, ULONG type,
                  std::span<const std::byte> data);
// Stores UTF-16 text (which may hold nulls of its own, as REG_MULTI_SZ does) for REG_SZ,
// REG_EXPAND_SZ or REG_MULTI_SZ, with or without one terminating null added.
NTSTATUS SetText(std::u16string_view key, std::u16string_view name, ULONG type, std::u16string_view text,
                 Terminator terminator = Terminator::Included);
NTSTATUS SetDword(std::u16string_view key, std::u16string_view name, ULONG value);
NTSTATUS DeleteValue(std::u16string_view key, std::u16string_view name);

io::Result<StoredValue> QueryValue(std::u16string_view key, std::u16string_view name);
// Every value of the key, in the order they were first created.
io::Result<std::vector<StoredValue>> QueryValues(std::u16string_view key);

// Removes every key.
void Clear();

}  // namespace vesk::nt::registry

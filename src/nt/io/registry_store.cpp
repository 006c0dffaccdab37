// The key store behind the registry: one map from folded path to key, under one mutex. Nothing
// here calls into driver code, so the mutex is never held across a driver call.
#include <algorithm>
#include <map>
#include <mutex>

#include "nt/core/teardown.hpp"
#include "nt/io/registry.hpp"

namespace vesk::nt::registry {
namespace {

// Subkeys are not kept here: each one is a map entry of its own, tied to its parent only by its
// longer path. Lookups scan the vector, so values stay in the order they were first set.
struct Key {
    std::vector<StoredValue> values;  // creation order
};

std::mutex g_lock;
// The map must stay ordered, because DeleteKey finds a subtree as one contiguous run of paths
// sharing a prefix.
std::map<std::u16string, Key> g_keys;  // guarded by g_lock; by folded path

// Only ASCII letters fold; other characters must match exactly, so u'é' and u'É' name different
// keys or values.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

std::u16string FoldText(std::u16string_view text) {
    std::u16string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), Fold);
    return folded;
}

// The sizes are compared first because std::equal takes no end for `b` and would read past a
// shorter one.
bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

// The folded form of a well-formed path, or empty when it is not well-formed.
std::u16string FoldPath(std::u16string_view path) {
    static constexpr std::u16string_view kRoot = u"\\REGISTRY";
    std::u16string folded = FoldText(path);
    if (!std::u16string_view(folded).starts_with(kRoot)) return {};
    // The root alone passes, but "\REGISTRYX" does not: what follows the root must start a new
    // component.
    if (folded.size() > kRoot.size() && folded[kRoot.size()] != u'\\') return {};
    // Refusing a trailing or doubled backslash leaves one spelling per key, which the prefix
    // search in DeleteKey depends on.
    if (folded.back() == u'\\' || folded.find(u"\\\\") != std::u16string::npos) return {};
    return folded;
}

// The caller must hold g_lock, and may use the pointer only while it does. A malformed path gives
// null, just like a missing key.
Key* FindKey(std::u16string_view path) {
    const std::u16string folded = FoldPath(path);
    if (folded.empty()) return nullptr;
    const auto it = g_keys.find(folded);
    return it == g_keys.end() ? nullptr : &it->second;
}

// The pointer goes into the key's vector, so adding or erasing a value can invalidate it.
StoredValue* FindValue(Key& key, std::u16string_view name) {
    for (StoredValue& value : key.values) {
        if (SameName(value.name, name)) return &value;
    }
    return nullptr;
}

// Registered during static initialisation; start and stop both empty the store, so no keys carry
// over from one run to the next.
const bool g_registered = teardown::Register({
    .name = "registry",
    .start = [] { Clear(); },
    .check = nullptr,
    .stop = [] { Clear(); },
});

}  // namespace

NTSTATUS CreateKey(std::u16string_view path) {
    const std::u16string folded = FoldPath(path);
    if (folded.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard hold(g_lock);
    // The search starts at 1 to skip the leading backslash. For "\REGISTRY\MACHINE\SOFTWARE" it
    // adds "\REGISTRY" and "\REGISTRY\MACHINE", and the full path follows after the loop.
    // try_emplace leaves a key that exists, and its values, untouched.
    for (std::size_t at = folded.find(u'\\', 1); at != std::u16string::npos;
         at = folded.find(u'\\', at + 1)) {
        g_keys.try_emplace(folded.substr(0, at));
    }
    g_keys.try_emplace(folded);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKey(std::u16string_view path) {
    const std::u16string folded = FoldPath(path);
    if (folded.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard hold(g_lock);
    if (g_keys.erase(folded) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    // With the backslash in the prefix, deleting "\REGISTRY\A" takes "\REGISTRY\A\B" along but
    // leaves "\REGISTRY\AB".
    const std::u16string prefix = folded + u'\\';
    for (auto it = g_keys.lower_bound(prefix); it != g_keys.end() && it->first.starts_with(prefix);) {
        it = g_keys.erase(it);
    }
    return STATUS_SUCCESS;
}

bool KeyExists(std::u16string_view path) {
    std::lock_guard hold(g_lock);
    return FindKey(path) != nullptr;
}

NTSTATUS SetValue(std::u16string_view key, std::u16string_view name, ULONG type,
                  std::span<const std::byte> data) {
    // FindKey cannot tell a malformed path from a missing key, so the path is checked here first
    // to report the two differently. FoldPath touches no shared state and needs no lock.
    if (FoldPath(key).empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard hold(g_lock);
    Key* found = FindKey(key);
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    StoredValue* value = FindValue(*found, name);
    // Setting an existing value keeps its place and the spelling of its first name; only type and
    // data change.
    if (value == nullptr) {
        value = &found->values.emplace_back();
        value->name = std::u16string(name);
    }
    value->type = type;
    value->data.assign(data.begin(), data.end());
    return STATUS_SUCCESS;
}

// Nulls inside `text` are stored as given. A REG_MULTI_SZ of u"a\0b\0" (four units) with
// Terminator::Included becomes five units, ten bytes, the last null closing the list.
NTSTATUS SetText(std::u16string_view key, std::u16string_view name, ULONG type, std::u16string_view text,
                 Terminator terminator) {
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return STATUS_INVALID_PARAMETER;
    std::u16string stored(text);
    if (terminator == Terminator::Included) stored.push_back(u'\0');
    return SetValue(key, name, type, std::as_bytes(std::span(stored.data(), stored.size())));
}

NTSTATUS SetDword(std::u16string_view key, std::u16string_view name, ULONG value) {
    return SetValue(key, name, REG_DWORD, std::as_bytes(std::span(&value, 1)));
}

NTSTATUS DeleteValue(std::u16string_view key, std::u16string_view name) {
    std::lock_guard hold(g_lock);
    Key* found = FindKey(key);
    if (found == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto it = std::find_if(found->values.begin(), found->values.end(),
                                 [&](const StoredValue& value) { return SameName(value.name, name); });
    if (it == found->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    found->values.erase(it);
    return STATUS_SUCCESS;
}

io::Result<StoredValue> QueryValue(std::u16string_view key, std::u16string_view name) {
    std::lock_guard hold(g_lock);
    Key* found = FindKey(key);
    if (found == nullptr) return io::Result<StoredValue>::Failure(STATUS_OBJECT_NAME_NOT_FOUND);
    const StoredValue* value = FindValue(*found, name);
    if (value == nullptr) return io::Result<StoredValue>::Failure(STATUS_OBJECT_NAME_NOT_FOUND);
    return io::Result<StoredValue>::Success(*value);
}

// The result is a copy made under the lock. RtlQueryRegistryValues can therefore call driver
// routines while walking it, and those may change the store without deadlock or a dangling
// reference.
io::Result<std::vector<StoredValue>> QueryValues(std::u16string_view key) {
    std::lock_guard hold(g_lock);
    Key* found = FindKey(key);
    if (found == nullptr) return io::Result<std::vector<StoredValue>>::Failure(STATUS_OBJECT_NAME_NOT_FOUND);
    return io::Result<std::vector<StoredValue>>::Success(found->values);
}

void Clear() {
    std::lock_guard hold(g_lock);
    g_keys.clear();
}

}  // namespace vesk::nt::registry

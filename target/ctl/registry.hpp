// Registry keys as owned handles, and the few reads and writes the install program makes.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::ctl {

// An open registry key, closed when it goes.
class Key {
public:
    Key() = default;
    explicit Key(HKEY key) : key_(key) {}
    Key(Key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// RegOpenKeyEx of HKLM\path; on failure *error holds the Win32 error.
std::optional<Key> OpenMachineKey(const std::wstring& path, REGSAM access, LONG* error);

// The REG_SZ or REG_EXPAND_SZ value's text; nullopt with *error set when it is missing or of
// another type (ERROR_INVALID_DATATYPE).
std::optional<std::wstring> ReadString(HKEY key, const wchar_t* name, LONG* error);

// The names of the key's direct subkeys.
std::vector<std::wstring> SubkeyNames(HKEY key);

}  // namespace vesk::ctl

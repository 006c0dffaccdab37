#include "registry.hpp"

namespace vesk::ctl {

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        if (key_ != nullptr) RegCloseKey(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

Key::~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
}

std::optional<Key> OpenMachineKey(const std::wstring& path, REGSAM access, LONG* error) {
    HKEY key = nullptr;
    *error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    return Key(key);
}

std::optional<std::wstring> ReadString(HKEY key, const wchar_t* name, LONG* error) {
    DWORD type = 0;
    DWORD bytes = 0;
    *error = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        *error = ERROR_INVALID_DATATYPE;
        return std::nullopt;
    }
    // One character more than asked for, so that a value stored without its null still ends.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    *error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    text.resize(wcsnlen(text.c_str(), got / sizeof(wchar_t)));
    return text;
}

std::vector<std::wstring> SubkeyNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = sizeof(name) / sizeof(name[0]);
        const LONG status = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;  // longer than any key name; not an adapter's
        if (status != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

}  // namespace vesk::ctl

#include "adapters.hpp"

#include <windows.h>

#include <cwchar>

#include "registry.hpp"

namespace vesk::ctl {

std::vector<Adapter> ListAdapters(long* error) {
    std::vector<Adapter> adapters;
    LONG status = ERROR_SUCCESS;
    std::optional<Key> root = OpenMachineKey(kAdapterClassKey, KEY_READ, &status);
    *error = status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    if (!root) return adapters;
    for (const std::wstring& name : SubkeyNames(root->get())) {
        std::optional<Key> sub = OpenMachineKey(std::wstring(kAdapterClassKey) + L"\\" + name, KEY_READ, &status);
        if (!sub) continue;  // e.g. the class's Properties key, readable by the system alone
        std::optional<std::wstring> id = ReadString(sub->get(), L"NetCfgInstanceId", &status);
        if (!id || id->empty()) continue;
        std::optional<std::wstring> description = ReadString(sub->get(), L"DriverDesc", &status);
        adapters.push_back({name, description.value_or(L"(no description)"), *id});
    }
    return adapters;
}

std::optional<Adapter> FindAdapter(const std::vector<Adapter>& adapters, const std::wstring& name) {
    std::wstring wanted = name;
    const std::wstring prefix = L"\\Device\\";
    if (wanted.size() > prefix.size() && _wcsnicmp(wanted.c_str(), prefix.c_str(), prefix.size()) == 0) {
        wanted.erase(0, prefix.size());
    }
    for (const Adapter& adapter : adapters) {
        if (adapter.key == wanted || lstrcmpiW(adapter.instanceId.c_str(), wanted.c_str()) == 0) return adapter;
    }
    return std::nullopt;
}

}  // namespace vesk::ctl

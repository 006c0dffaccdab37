// The machine's network adapters, as the network adapter class key lists them: one subkey 00nn
// per adapter, with its description (DriverDesc) and its instance GUID (NetCfgInstanceId). The
// adapter's device is \Device\ followed by the GUID; the driver's "NIC Binding" value holds the
// GUID alone, since the driver puts \Device\ in front of it at every open.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::ctl {

inline constexpr wchar_t kAdapterClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

struct Adapter {
    std::wstring key;          // the class key's subkey, e.g. 0007
    std::wstring description;  // DriverDesc
    std::wstring instanceId;   // NetCfgInstanceId, e.g. {8C5C3B7E-...}

    std::wstring DeviceName() const { return L"\\Device\\" + instanceId; }
};

// Every subkey with a NetCfgInstanceId, in the class key's order. An absent class key is no
// adapters; any other failure to open it sets *error.
std::vector<Adapter> ListAdapters(long* error);

// The adapter that NAME names: its subkey (0007), its GUID, or its device name \Device\{GUID};
// GUIDs compare without regard to case.
std::optional<Adapter> FindAdapter(const std::vector<Adapter>& adapters, const std::wstring& name);

}  // namespace vesk::ctl

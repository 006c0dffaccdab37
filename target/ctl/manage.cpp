// adapters, bind, start, stop and status: the commands that look at or change an installed vesk.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "../common/win_error.hpp"
#include "adapters.hpp"
#include "admin.hpp"
#include "commands.hpp"
#include "registry.hpp"
#include "service.hpp"

namespace vesk::ctl {
namespace {

int Fail(const char* command, const std::string& message) {
    std::fprintf(stderr, "veskctl: %s: %s\n", command, message.c_str());
    return 1;
}

// The service, opened with ACCESS; a missing service is said as such.
std::optional<ServiceHandle> OpenVesk(const char* command, DWORD access) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        Fail(command, win::LastError("OpenSCManager failed"));
        return std::nullopt;
    }
    ServiceHandle service(OpenServiceW(manager.get(), kServiceName, access));
    if (!service) {
        const std::string what = win::LastError("OpenService vesk failed");
        Fail(command, GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? what + "; vesk is not installed (veskctl install)"
                                                                      : what);
        return std::nullopt;
    }
    return service;
}

const char* StartTypeName(DWORD start) {
    switch (start) {
        case SERVICE_BOOT_START: return "boot";
        case SERVICE_SYSTEM_START: return "system";
        case SERVICE_AUTO_START: return "automatic";
        case SERVICE_DEMAND_START: return "demand";
        case SERVICE_DISABLED: return "disabled";
        default: return "unknown";
    }
}

const char* ErrorControlName(DWORD control) {
    switch (control) {
        case SERVICE_ERROR_IGNORE: return "ignore";
        case SERVICE_ERROR_NORMAL: return "normal";
        case SERVICE_ERROR_SEVERE: return "severe";
        case SERVICE_ERROR_CRITICAL: return "critical";
        default: return "unknown";
    }
}

// "{GUID}: \Device\{GUID}, description", or what is wrong with the value.
std::string DescribeBinding(const std::vector<Adapter>& adapters) {
    LONG error = ERROR_SUCCESS;
    std::optional<Key> key = OpenMachineKey(kServiceKey, KEY_QUERY_VALUE, &error);
    if (!key) return "not readable: " + win::ErrorName(static_cast<DWORD>(error));
    std::optional<std::wstring> value = ReadString(key->get(), kBindingValue, &error);
    if (!value) {
        return error == ERROR_FILE_NOT_FOUND ? std::string("not set (veskctl bind ADAPTER)")
                                             : "not readable: " + win::ErrorName(static_cast<DWORD>(error));
    }
    std::string text = win::Narrow(*value) + ": \\Device\\" + win::Narrow(*value);
    if (std::optional<Adapter> adapter = FindAdapter(adapters, *value)) {
        return text + ", " + win::Narrow(adapter->description);
    }
    return text + ", which is none of the adapters veskctl adapters lists";
}

}  // namespace

int ListAdaptersCommand() {
    long error = 0;
    const std::vector<Adapter> adapters = ListAdapters(&error);
    if (error != ERROR_SUCCESS) {
        return Fail("adapters", "cannot read the network adapter class key: " + win::ErrorName(static_cast<DWORD>(error)));
    }
    if (adapters.empty()) {
        std::printf("no network adapters (HKLM\\%s has no adapter keys)\n", win::Narrow(kAdapterClassKey).c_str());
        return 0;
    }
    for (const Adapter& adapter : adapters) {
        std::printf("%s  %s  %s\n", win::Narrow(adapter.key).c_str(), win::Narrow(adapter.DeviceName()).c_str(),
                    win::Narrow(adapter.description).c_str());
    }
    return 0;
}

int Bind(const std::wstring& name) {
    if (std::optional<std::string> refused = CheckAdministrator()) return Fail("bind", *refused);
    long listError = 0;
    const std::vector<Adapter> adapters = ListAdapters(&listError);
    if (listError != ERROR_SUCCESS) {
        return Fail("bind", "cannot read the network adapter class key: " + win::ErrorName(static_cast<DWORD>(listError)));
    }
    const std::optional<Adapter> adapter = FindAdapter(adapters, name);
    if (!adapter) return Fail("bind", "no network adapter is named '" + win::Narrow(name) + "' (veskctl adapters lists them)");
    LONG error = ERROR_SUCCESS;
    std::optional<Key> key = OpenMachineKey(kServiceKey, KEY_SET_VALUE, &error);
    if (!key) {
        const std::string what = "opening HKLM\\" + win::Narrow(kServiceKey) + " failed: " +
                                 win::ErrorName(static_cast<DWORD>(error));
        return Fail("bind", error == ERROR_FILE_NOT_FOUND ? what + "; vesk is not installed (veskctl install)" : what);
    }
    const std::wstring& value = adapter->instanceId;
    error = RegSetValueExW(key->get(), kBindingValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (error != ERROR_SUCCESS) {
        return Fail("bind", "setting \"NIC Binding\" failed: " + win::ErrorName(static_cast<DWORD>(error)));
    }
    std::printf("NIC Binding: %s (%s, %s); handles opened from now on bind to it\n", win::Narrow(value).c_str(),
                win::Narrow(adapter->DeviceName()).c_str(), win::Narrow(adapter->description).c_str());
    return 0;
}

int Start() {
    if (std::optional<std::string> refused = CheckAdministrator()) return Fail("start", *refused);
    std::optional<ServiceHandle> service = OpenVesk("start", SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) return 1;
    // A driver's start returns once its DriverEntry has: a refusal there is this call's error.
    if (!StartServiceW(service->get(), 0, nullptr)) {
        const std::string what = win::LastError("StartService vesk failed");
        if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) return Fail("start", what + "; vesk is running");
        return Fail("start", what + "; the driver did not load (the system event log may say why)");
    }
    std::printf("vesk started: \\Device\\vesk is there\n");
    return 0;
}

int Stop() {
    if (std::optional<std::string> refused = CheckAdministrator()) return Fail("stop", *refused);
    std::optional<ServiceHandle> service = OpenVesk("stop", SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) return 1;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service->get(), &status) && status.dwCurrentState == SERVICE_STOPPED) {
        std::printf("vesk is not running\n");
        return 0;
    }
    if (std::optional<std::string> failed = StopAndWait(service->get())) return Fail("stop", *failed);
    std::printf("vesk stopped: the driver is unloaded\n");
    return 0;
}

int Status() {
    std::optional<ServiceHandle> service = OpenVesk("status", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!service) {
        const std::wstring target = InstalledDriverPath();
        if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::fprintf(stderr, "veskctl: status: %s is left from an earlier install (veskctl uninstall removes it)\n",
                         win::Narrow(target).c_str());
        }
        return 1;
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service->get(), &status)) return Fail("status", win::LastError("QueryServiceStatus vesk failed"));
    DWORD bytes = 0;
    QueryServiceConfigW(service->get(), nullptr, 0, &bytes);
    std::vector<BYTE> buffer(bytes ? bytes : sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service->get(), config, static_cast<DWORD>(buffer.size()), &bytes)) {
        return Fail("status", win::LastError("QueryServiceConfig vesk failed"));
    }
    std::printf("service: vesk, %s\n", StateName(status.dwCurrentState));
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != ERROR_SUCCESS &&
        status.dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED) {
        std::printf("last start: %s\n", win::ErrorName(status.dwWin32ExitCode).c_str());
    }
    std::printf("type: %s, %s start, %s error control\n",
                config->dwServiceType == SERVICE_KERNEL_DRIVER ? "kernel driver" : "not a kernel driver",
                StartTypeName(config->dwStartType), ErrorControlName(config->dwErrorControl));
    const std::wstring target = InstalledDriverPath();
    std::printf("image: %s (%s %s)\n", win::Narrow(config->lpBinaryPathName ? config->lpBinaryPathName : L"").c_str(),
                win::Narrow(target).c_str(),
                GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES ? "present" : "MISSING");
    long error = 0;
    std::printf("NIC Binding: %s\n", DescribeBinding(ListAdapters(&error)).c_str());
    return 0;
}

}  // namespace vesk::ctl

// install and uninstall. An install takes three steps - the service, its "NIC Binding" value, the
// driver file - and a failure undoes the steps already taken, newest first, so that nothing is
// left half installed. The file comes last: a missing or unreadable vesk.sys is the likeliest
// failure, and its undo is the service's deletion, which takes the value with the key.
#include <windows.h>

#include <cstdio>
#include <functional>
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

// What an install has done so far, and how to take each step back.
class UndoList {
public:
    void Add(std::string done, std::function<bool()> undo) { steps_.push_back({std::move(done), std::move(undo)}); }

    // Undoes every step, newest first, and says what was undone and what could not be.
    void Run() {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            if (step->undo()) {
                std::fprintf(stderr, "veskctl: install: undone: %s\n", step->done.c_str());
            } else {
                std::fprintf(stderr, "veskctl: install: could not undo: %s\n",
                             win::LastError(step->done).c_str());
            }
        }
        steps_.clear();
    }

private:
    struct Step {
        std::string done;
        std::function<bool()> undo;
    };
    std::vector<Step> steps_;
};

std::wstring DriverBesideProgram() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring program(path, length < MAX_PATH ? length : 0);
    const std::size_t slash = program.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : program.substr(0, slash + 1)) + L"vesk.sys";
}

bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The adapter an install binds: the one named, or the only one there is.
std::optional<Adapter> ChooseAdapter(const std::optional<std::wstring>& name, std::string* message) {
    long error = 0;
    const std::vector<Adapter> adapters = ListAdapters(&error);
    if (error != ERROR_SUCCESS) {
        *message = "cannot read the network adapter class key: " + win::ErrorName(static_cast<DWORD>(error));
        return std::nullopt;
    }
    if (name) {
        std::optional<Adapter> found = FindAdapter(adapters, *name);
        if (!found) *message = "no network adapter is named '" + win::Narrow(*name) + "' (veskctl adapters lists them)";
        return found;
    }
    if (adapters.size() == 1) return adapters.front();
    *message = adapters.empty() ? std::string("this machine lists no network adapter (veskctl adapters)")
                                 : std::string("this machine has several network adapters: name one "
                                               "(veskctl install ADAPTER; veskctl adapters lists them)");
    return std::nullopt;
}

}  // namespace

int Install(const std::optional<std::wstring>& adapterName, const std::optional<std::wstring>& driver) {
    if (std::optional<std::string> refused = CheckAdministrator()) return Fail("install", *refused);
    std::string message;
    const std::optional<Adapter> adapter = ChooseAdapter(adapterName, &message);
    if (!adapter) return Fail("install", message);
    const std::wstring source = driver.value_or(DriverBesideProgram());
    const std::wstring target = InstalledDriverPath();

    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return Fail("install", win::LastError("OpenSCManager failed"));

    UndoList undo;
    ServiceHandle service(CreateServiceW(manager.get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                         SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         kImagePath, nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        if (GetLastError() == ERROR_SERVICE_EXISTS) {
            return Fail("install", win::LastError("CreateService vesk failed") +
                                       "; vesk is installed already (veskctl status, veskctl uninstall)");
        }
        return Fail("install", win::LastError("CreateService vesk failed"));
    }
    const SC_HANDLE created = service.get();
    undo.Add("service vesk deleted", [created] { return DeleteService(created) != FALSE; });

    LONG error = ERROR_SUCCESS;
    std::optional<Key> key = OpenMachineKey(kServiceKey, KEY_SET_VALUE, &error);
    if (key) {
        const std::wstring& value = adapter->instanceId;
        error = RegSetValueExW(key->get(), kBindingValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(error));
        const std::string what = win::LastError("setting \"NIC Binding\" in HKLM\\" + win::Narrow(kServiceKey) + " failed");
        std::fprintf(stderr, "veskctl: install: %s\n", what.c_str());
        undo.Run();
        return 1;
    }

    // Never over a file already there: undoing would delete what this install did not put there.
    if (!CopyFileW(source.c_str(), target.c_str(), TRUE)) {
        const DWORD copyError = GetLastError();
        std::string what = "copying " + win::Narrow(source) + " to " + win::Narrow(target) + " failed: " +
                           win::ErrorName(copyError);
        if (copyError == ERROR_FILE_EXISTS) what += "; a vesk.sys is there already (veskctl uninstall removes it)";
        std::fprintf(stderr, "veskctl: install: %s\n", what.c_str());
        undo.Run();
        return 1;
    }

    std::printf("installed: service vesk (kernel driver, demand start, normal error control), image %s\n",
                win::Narrow(kImagePath).c_str());
    std::printf("copied: %s to %s\n", win::Narrow(source).c_str(), win::Narrow(target).c_str());
    std::printf("NIC Binding: %s (%s, %s)\n", win::Narrow(adapter->instanceId).c_str(),
                win::Narrow(adapter->DeviceName()).c_str(), win::Narrow(adapter->description).c_str());
    std::printf("next: veskctl start\n");
    return 0;
}

int Uninstall() {
    if (std::optional<std::string> refused = CheckAdministrator()) return Fail("uninstall", *refused);
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return Fail("uninstall", win::LastError("OpenSCManager failed"));
    bool removed = false;
    ServiceHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service) {
        // Stopped before it is deleted, and nothing is deleted while it runs: a loaded image
        // cannot go, and a service marked for deletion while it runs cannot be installed anew.
        if (std::optional<std::string> failed = StopAndWait(service.get())) {
            return Fail("uninstall", *failed + "; nothing removed");
        }
        if (!DeleteService(service.get())) return Fail("uninstall", win::LastError("DeleteService vesk failed"));
        std::printf("removed: service vesk\n");
        removed = true;
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return Fail("uninstall", win::LastError("OpenService vesk failed"));
    }
    const std::wstring target = InstalledDriverPath();
    if (FileExists(target)) {
        if (!DeleteFileW(target.c_str())) {
            return Fail("uninstall", win::LastError("deleting " + win::Narrow(target) + " failed"));
        }
        std::printf("removed: %s\n", win::Narrow(target).c_str());
        removed = true;
    }
    if (!removed) std::printf("vesk is not installed: nothing to remove\n");
    return 0;
}

}  // namespace vesk::ctl

#include "service.hpp"

#include "../common/win_error.hpp"

namespace vesk::ctl {

ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

ServiceHandle::~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
}

std::wstring InstalledDriverPath() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system, length < MAX_PATH ? length : 0) + L"\\drivers\\vesk.sys";
}

const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

std::optional<std::string> StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return win::LastError("QueryServiceStatus vesk failed");
    if (status.dwCurrentState == SERVICE_STOPPED) return std::nullopt;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return win::LastError("ControlService vesk SERVICE_CONTROL_STOP failed");
    }
    // A driver stops when its unload routine has run; the manager may report STOP_PENDING first.
    for (int attempt = 0; attempt < 150 && status.dwCurrentState != SERVICE_STOPPED; ++attempt) {
        Sleep(100);
        if (!QueryServiceStatus(service, &status)) return win::LastError("QueryServiceStatus vesk failed");
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
        return std::string("vesk did not stop within 15 s (state ") + StateName(status.dwCurrentState) +
               "); a handle may still be open on \\Device\\vesk";
    }
    return std::nullopt;
}

}  // namespace vesk::ctl

// The driver's service as the service control manager keeps it: names, owned handles, states.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace vesk::ctl {

inline constexpr wchar_t kServiceName[] = L"vesk";
inline constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\vesk";
inline constexpr wchar_t kBindingValue[] = L"NIC Binding";
// The image path as NT's loader and Wine's driver host both resolve it (Wine's does not resolve a
// path relative to the system root).
inline constexpr wchar_t kImagePath[] = L"\\SystemRoot\\system32\\drivers\\vesk.sys";

// A service control manager handle, closed when it goes.
class ServiceHandle {
public:
    ServiceHandle() = default;
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ServiceHandle(ServiceHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    ServiceHandle& operator=(ServiceHandle&& other) noexcept;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle();

    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_ = nullptr;
};

// %SystemRoot%\system32\drivers\vesk.sys on this machine.
std::wstring InstalledDriverPath();

// SERVICE_RUNNING as "RUNNING", and so on.
const char* StateName(DWORD state);

// Asks the service to stop and waits, up to about 15 s, until it has. nullopt on success; else
// the message saying what failed.
std::optional<std::string> StopAndWait(SC_HANDLE service);

}  // namespace vesk::ctl

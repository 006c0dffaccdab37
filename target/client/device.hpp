// The vesk device from a Win32 program. The driver makes no symbolic link, so the device is opened
// by its NT name through ntdll's NtOpenFile, for overlapped I/O; every request goes through ntdll's
// calls too, so that each ends with the driver's own status (an NTSTATUS or NDIS_STATUS), which
// the Win32 calls would turn into a Win32 error or, for a request failed at once, lose.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::cli {

// The statuses the client tests for itself.
inline constexpr std::uint32_t kStatusSuccess = 0x00000000;
inline constexpr std::uint32_t kStatusPending = 0x00000103;
inline constexpr std::uint32_t kStatusCancelled = 0xC0000120;

inline bool Succeeded(std::uint32_t status) { return static_cast<LONG>(status) >= 0; }

// An open handle on \Device\vesk, closed when it goes. Each handle has its own binding, with the
// settings made through it.
class Device {
public:
    // nullopt with *status set when the open fails (STATUS_OBJECT_NAME_NOT_FOUND: no driver).
    static std::optional<Device> Open(std::uint32_t* status);

    Device(Device&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Device& operator=(Device&&) = delete;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device();

    HANDLE get() const { return handle_; }

private:
    explicit Device(HANDLE handle) : handle_(handle) {}
    HANDLE handle_ = nullptr;
};

struct IoResult {
    std::uint32_t status = 0;
    std::uint32_t information = 0;  // bytes read, written or returned
};

// A request that waits for its end. IN and OUT may be the same buffer.
IoResult Control(HANDLE device, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength);
IoResult Write(HANDLE device, const void* frame, ULONG length);

// Starts a read whose end goes to the completion port the handle is associated with, as the
// packet of OVERLAPPED (the status in Internal, the bytes in InternalHigh). Returns the status of
// the start: STATUS_PENDING (or a success) when a packet will come, an error when none will.
std::uint32_t StartRead(HANDLE device, OVERLAPPED* overlapped, void* buffer, ULONG length);

// "\Device\vesk: STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034)" and what it means.
std::string OpenFailure(std::uint32_t status);

}  // namespace vesk::cli

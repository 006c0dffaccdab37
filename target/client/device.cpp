#include "device.hpp"

#include "shared/status_names.hpp"

extern "C" {
NTSTATUS NTAPI NtReadFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER,
                          PULONG);
NTSTATUS NTAPI NtWriteFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, PLARGE_INTEGER,
                           PULONG);
}

namespace vesk::cli {
namespace {

constexpr wchar_t kDeviceName[] = L"\\Device\\vesk";

// An event for one request, closed when it goes.
class RequestEvent {
public:
    RequestEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~RequestEvent() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    RequestEvent(const RequestEvent&) = delete;
    RequestEvent& operator=(const RequestEvent&) = delete;
    HANDLE get() const { return event_; }

private:
    HANDLE event_;
};

// The end of a request started with EVENT: a pending one is waited for; one that failed at once
// wrote no status block, and its status is the call's.
IoResult Finish(NTSTATUS started, HANDLE event, const IO_STATUS_BLOCK& block) {
    if (started == static_cast<NTSTATUS>(kStatusPending)) {
        WaitForSingleObject(event, INFINITE);
    } else if (started < 0) {
        return {static_cast<std::uint32_t>(started), 0};
    }
    return {static_cast<std::uint32_t>(block.Status), static_cast<std::uint32_t>(block.Information)};
}

}  // namespace

std::optional<Device> Device::Open(std::uint32_t* status) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDeviceName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK block{};
    HANDLE handle = nullptr;
    // No FILE_SYNCHRONOUS_IO_* option: the handle serves overlapped requests.
    const NTSTATUS opened = NtOpenFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &block, 0, 0);
    *status = static_cast<std::uint32_t>(opened);
    if (opened < 0) return std::nullopt;
    return Device(handle);
}

Device::~Device() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

IoResult Control(HANDLE device, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength) {
    RequestEvent event;
    IO_STATUS_BLOCK block{};
    const NTSTATUS started =
        NtDeviceIoControlFile(device, event.get(), nullptr, nullptr, &block, code, in, inLength, out, outLength);
    return Finish(started, event.get(), block);
}

IoResult Write(HANDLE device, const void* frame, ULONG length) {
    RequestEvent event;
    IO_STATUS_BLOCK block{};
    LARGE_INTEGER offset{};
    const NTSTATUS started = NtWriteFile(device, event.get(), nullptr, nullptr, &block, const_cast<void*>(frame),
                                         length, &offset, nullptr);
    return Finish(started, event.get(), block);
}

std::uint32_t StartRead(HANDLE device, OVERLAPPED* overlapped, void* buffer, ULONG length) {
    // As ReadFile does it: the OVERLAPPED is the status block and the port packet's context.
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    LARGE_INTEGER offset{};
    return static_cast<std::uint32_t>(NtReadFile(device, nullptr, nullptr, overlapped,
                                                 reinterpret_cast<PIO_STATUS_BLOCK>(overlapped), buffer, length,
                                                 &offset, nullptr));
}

std::string OpenFailure(std::uint32_t status) {
    std::string text = "cannot open \\Device\\vesk: " + shared::StatusText(status);
    if (status == 0xC0000034) text += " (the driver is not running: veskctl status, veskctl start)";
    if (status == 0xC0000022) text += " (only administrators may open it)";
    return text;
}

}  // namespace vesk::cli

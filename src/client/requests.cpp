// Reads, writes and device control, synchronous and overlapped, and cancellation.
#include "nt/io/requests.hpp"

#include "client/client.hpp"
#include "client/port_table.hpp"

namespace vesk::client {
namespace {

IoStatus ToStatus(const nt::io::IoOutcome& outcome) { return IoStatus{outcome.status, outcome.information}; }

}  // namespace

// Blocks on the completion record; Result below reads the same record without waiting.
IoStatus Overlapped::Wait(std::optional<WaitLimit> limit) { return ToStatus(completion_.Wait(limit)); }
IoStatus Overlapped::Result() const { return ToStatus(completion_.Outcome()); }

// Routing comes before the start because the request may finish before Read returns, and its end
// must already know which port to go to. The routing result can be ignored: it is false only while
// an earlier request is in flight, and the start call then refuses the new one.
NTSTATUS ReadFile(Handle handle, void* buffer, ULONG length, Overlapped& overlapped) {
    (void)RouteToPort(handle, overlapped);
    return nt::io::Read(handle.value, buffer, length, overlapped.completion_);
}

NTSTATUS WriteFile(Handle handle, const void* buffer, ULONG length, Overlapped& overlapped) {
    (void)RouteToPort(handle, overlapped);
    return nt::io::Write(handle.value, buffer, length, overlapped.completion_);
}

NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, Overlapped& overlapped) {
    (void)RouteToPort(handle, overlapped);
    return nt::io::DeviceControl(handle.value, code, input, inputLength, output, outputLength,
                                 overlapped.completion_);
}

IoStatus ReadFile(Handle handle, void* buffer, ULONG length, std::optional<WaitLimit> limit) {
    Overlapped overlapped;
    overlapped.KeepOffPort();
    (void)ReadFile(handle, buffer, length, overlapped);
    return overlapped.Wait(limit);
}

IoStatus WriteFile(Handle handle, const void* buffer, ULONG length, std::optional<WaitLimit> limit) {
    Overlapped overlapped;
    overlapped.KeepOffPort();
    (void)WriteFile(handle, buffer, length, overlapped);
    return overlapped.Wait(limit);
}

IoStatus DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, std::optional<WaitLimit> limit) {
    Overlapped overlapped;
    overlapped.KeepOffPort();
    (void)DeviceIoControl(handle, code, input, inputLength, output, outputLength, overlapped);
    return overlapped.Wait(limit);
}

NTSTATUS CancelIo(Handle handle) { return nt::io::CancelIo(handle.value); }

}  // namespace vesk::client

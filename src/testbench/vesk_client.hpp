// A client of the vesk device: one handle and the calls a scenario makes on it, each named for
// what it does (park a read, set the station address, read the counters). It closes its handle
// when destroyed.
#pragma once

#include <ntddk.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "client/client.hpp"
#include "vesxuser.h"

namespace vesk::testbench {

using MacAddress = std::array<std::uint8_t, 6>;

class VeskClient {
public:
    VeskClient() = default;
    explicit VeskClient(client::Handle handle) : handle_(handle) {}
    ~VeskClient();
    VeskClient(VeskClient&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
    VeskClient& operator=(VeskClient&& other) noexcept;

    client::Handle Handle() const noexcept { return handle_; }
    bool IsOpen() const noexcept { return static_cast<bool>(handle_); }

    client::IoStatus Read(std::span<std::uint8_t> buffer);
    NTSTATUS ReadAsync(std::span<std::uint8_t> buffer, client::Overlapped& overlapped);
    client::IoStatus Write(std::span<const std::uint8_t> frame);
    NTSTATUS WriteAsync(std::span<const std::uint8_t> frame, client::Overlapped& overlapped);
    client::IoStatus Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
    NTSTATUS ControlAsync(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                          client::Overlapped& overlapped);

    // An OID request through IOCTL_SET_OID / IOCTL_QUERY_OID; `data` is the information buffer
    // (replaced by what comes back).
    struct OidResult {
        client::IoStatus io;
        ULONG length = 0;                 // the Length field that came back
        std::vector<std::uint8_t> data;   // the Data bytes that came back
    };
    OidResult SetOid(ULONG oid, std::span<const std::uint8_t> data);
    OidResult QueryOid(ULONG oid, ULONG length);
    NTSTATUS SetPacketFilter(ULONG filter);
    NTSTATUS SetStationAddress(const MacAddress& address);
    NTSTATUS AcceptAll(bool on);
    NTSTATUS Reset();
    OPEN_STATISTICS Statistics();

    NTSTATUS CancelIo();
    // Closes the handle (the cleanup request runs and is waited for).
    NTSTATUS Close();

private:
    client::Handle handle_{};
};

}  // namespace vesk::testbench

// A client of the vesk device: one handle and the calls a scenario makes on it, each named for
// what it does (park a read, set the station address, read the counters). It closes its handle
// when destroyed. Synchronous calls wait at most their limit (none given: the client's, which is
// nt::io::DefaultWaitLimit() unless set): a request that never completes stops the run with what
// is still pending. A refused request is reported as a failure, never as zeros.
#pragma once

#include <ntddk.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/client.hpp"
#include "testbench/held_file.hpp"
#include "vesxuser.h"

namespace vesk::testbench {

using MacAddress = std::array<std::uint8_t, 6>;

class VeskClient {
public:
    VeskClient() = default;
    explicit VeskClient(client::Handle handle) : handle_(handle) {}
    ~VeskClient();
    VeskClient(VeskClient&& other) noexcept : handle_(other.handle_), limit_(other.limit_) { other.handle_ = {}; }
    VeskClient& operator=(VeskClient&& other) noexcept;

    client::Handle Handle() const noexcept { return handle_; }
    bool IsOpen() const noexcept { return static_cast<bool>(handle_); }

    // The limit of this client's synchronous calls that name none of their own.
    void SetWaitLimit(std::optional<client::WaitLimit> limit) noexcept { limit_ = limit; }

    client::IoStatus Read(std::span<std::uint8_t> buffer, std::optional<client::WaitLimit> limit = std::nullopt);
    NTSTATUS ReadAsync(std::span<std::uint8_t> buffer, client::Overlapped& overlapped);
    client::IoStatus Write(std::span<const std::uint8_t> frame, std::optional<client::WaitLimit> limit = std::nullopt);
    NTSTATUS WriteAsync(std::span<const std::uint8_t> frame, client::Overlapped& overlapped);
    client::IoStatus Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                             std::optional<client::WaitLimit> limit = std::nullopt);
    NTSTATUS ControlAsync(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                          client::Overlapped& overlapped);
    // IRP_MJ_FLUSH_BUFFERS, which NT's FlushFileBuffers sends: what the dispatch routine returned.
    NTSTATUS FlushAsync(client::Overlapped& overlapped);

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
    // The seven counters; a refused request throws (the calling test fails with its status).
    OPEN_STATISTICS Statistics();
    // The counters, or the status that refused the request.
    client::Result<OPEN_STATISTICS> QueryStatistics();

    NTSTATUS CancelIo();
    // Closes the handle (the cleanup request runs and is waited for). Like CloseHandle, it
    // succeeds whatever the driver did; CloseObserved tells what it did.
    NTSTATUS Close();
    // Closes the handle and waits for its close request (at most `limit`): what the cleanup and
    // close dispatch routines returned and completed with. The handle must be its file object's
    // last, and no other reference may hold the file object.
    HandleEnd CloseObserved(std::optional<client::WaitLimit> limit = std::nullopt);
    // Closes the handle but keeps its file object: requests through the HeldFile then reach the
    // driver after its cleanup, as requests already on their way when the last handle closed do.
    HeldFile CloseHolding();

private:
    std::optional<client::WaitLimit> Limit(std::optional<client::WaitLimit> given) const noexcept {
        return given ? given : limit_;
    }

    client::Handle handle_{};
    std::optional<client::WaitLimit> limit_;
};

}  // namespace vesk::testbench

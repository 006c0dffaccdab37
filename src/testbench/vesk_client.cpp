/*
 * Owns one handle to the driver and turns spans and typed values into reads, writes and control
 * requests on it. The plain calls wait and return the outcome, while the Async ones return at once
 * with the outcome left in the Overlapped. OID, filter, address and statistics calls are built on
 * Control, which sends the same buffer as input and output where a reply is expected. Closing
 * empties the handle, and the two observed closes take a HeldFile first.
 */
#include "testbench/vesk_client.hpp"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "nt/io/requests.hpp"

namespace vesk::testbench {

VeskClient::~VeskClient() {
    if (handle_) Close();
}

VeskClient& VeskClient::operator=(VeskClient&& other) noexcept {
    // Without this test, self-assignment would close the handle and then keep an empty one.
    if (this != &other) {
        if (handle_) Close();
        handle_ = other.handle_;
        limit_ = other.limit_;
        // Emptied so that the other client's destructor does not close the handle taken over here.
        other.handle_ = {};
    }
    return *this;
}

client::IoStatus VeskClient::Read(std::span<std::uint8_t> buffer, std::optional<client::WaitLimit> limit) {
    return client::ReadFile(handle_, buffer.data(), static_cast<ULONG>(buffer.size()), Limit(limit));
}

// The buffer and overlapped must both stay in place until the request has ended, which may be
// after this call returns.
NTSTATUS VeskClient::ReadAsync(std::span<std::uint8_t> buffer, client::Overlapped& overlapped) {
    return client::ReadFile(handle_, buffer.data(), static_cast<ULONG>(buffer.size()), overlapped);
}

client::IoStatus VeskClient::Write(std::span<const std::uint8_t> frame, std::optional<client::WaitLimit> limit) {
    return client::WriteFile(handle_, frame.data(), static_cast<ULONG>(frame.size()), Limit(limit));
}

NTSTATUS VeskClient::WriteAsync(std::span<const std::uint8_t> frame, client::Overlapped& overlapped) {
    return client::WriteFile(handle_, frame.data(), static_cast<ULONG>(frame.size()), overlapped);
}

client::IoStatus VeskClient::Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                     std::optional<client::WaitLimit> limit) {
    return client::DeviceIoControl(handle_, code, input.data(), static_cast<ULONG>(input.size()), output.data(),
                                   static_cast<ULONG>(output.size()), Limit(limit));
}

NTSTATUS VeskClient::ControlAsync(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                  client::Overlapped& overlapped) {
    return client::DeviceIoControl(handle_, code, input.data(), static_cast<ULONG>(input.size()), output.data(),
                                   static_cast<ULONG>(output.size()), overlapped);
}

NTSTATUS VeskClient::FlushAsync(client::Overlapped& overlapped) {
    return nt::io::FlushBuffers(handle_.value, overlapped.Completion());
}

namespace {

// Lays out the OID, the length and then the data. A length of 4 gives 12 bytes; a length of 0
// gives 9, with the length field still 0. The data must fit in the bytes after the header, and
// bytes it does not fill are zero.
std::vector<std::uint8_t> OidBuffer(ULONG oid, ULONG length, std::span<const std::uint8_t> data) {
    // The buffer always has at least one Data byte: the driver refuses an 8-byte OID buffer.
    std::vector<std::uint8_t> buffer(OID_BUFFER_HEADER_SIZE + std::max<std::size_t>(length, 1));
    std::memcpy(buffer.data(), &oid, 4);
    std::memcpy(buffer.data() + 4, &length, 4);
    if (!data.empty()) std::memcpy(buffer.data() + OID_BUFFER_HEADER_SIZE, data.data(), data.size());
    return buffer;
}

// Takes the length from the buffer as it stands after the request, but copies everything behind
// the header. The two can differ: a query of length 0 still gives one data byte. After a failed
// request only io is meaningful.
VeskClient::OidResult Unpack(client::IoStatus io, const std::vector<std::uint8_t>& buffer) {
    VeskClient::OidResult result;
    result.io = io;
    std::memcpy(&result.length, buffer.data() + 4, 4);
    result.data.assign(buffer.begin() + OID_BUFFER_HEADER_SIZE, buffer.end());
    return result;
}

}  // namespace

VeskClient::OidResult VeskClient::SetOid(ULONG oid, std::span<const std::uint8_t> data) {
    auto buffer = OidBuffer(oid, static_cast<ULONG>(data.size()), data);
    auto io = Control(IOCTL_SET_OID, buffer, buffer);
    return Unpack(io, buffer);
}

VeskClient::OidResult VeskClient::QueryOid(ULONG oid, ULONG length) {
    auto buffer = OidBuffer(oid, length, {});
    // The reply overwrites the request in the same buffer, so Unpack must run after Control has
    // returned.
    auto io = Control(IOCTL_QUERY_OID, buffer, buffer);
    return Unpack(io, buffer);
}

NTSTATUS VeskClient::SetPacketFilter(ULONG filter) {
    std::uint8_t bytes[4];
    // Copied in the processor's byte order; SetOid then sends 12 bytes, 8 of header and 4 of
    // filter.
    std::memcpy(bytes, &filter, 4);
    return SetOid(0x0001010E /* OID_GEN_CURRENT_PACKET_FILTER */, bytes).io.status;
}

NTSTATUS VeskClient::SetStationAddress(const MacAddress& address) {
    return Control(IOCTL_SET_STATION_ADDRESS, address, {}).status;
}

NTSTATUS VeskClient::AcceptAll(bool on) {
    return Control(on ? IOCTL_ACCEPT_ALL_ON : IOCTL_ACCEPT_ALL_OFF, {}, {}).status;
}

NTSTATUS VeskClient::Reset() { return Control(IOCTL_RESET, {}, {}).status; }

client::Result<OPEN_STATISTICS> VeskClient::QueryStatistics() {
    std::uint8_t buffer[OPEN_STATISTICS_SIZE] = {};
    const auto io = Control(IOCTL_GET_STATISTICS, buffer, buffer);
    if (!NT_SUCCESS(io.status)) return client::Result<OPEN_STATISTICS>::Failure(io.status);
    // A request that succeeded with another byte count counts as a failure, so a partly filled
    // structure is not passed on as counters.
    if (io.information != OPEN_STATISTICS_SIZE) return client::Result<OPEN_STATISTICS>::Failure(STATUS_UNSUCCESSFUL);
    OPEN_STATISTICS stats{};
    std::memcpy(&stats, buffer, sizeof stats);
    return client::Result<OPEN_STATISTICS>::Success(stats, io.status);
}

OPEN_STATISTICS VeskClient::Statistics() {
    const auto stats = QueryStatistics();
    if (!stats.Ok()) {
        char text[96];
        std::snprintf(text, sizeof text, "test bench: IOCTL_GET_STATISTICS was refused with 0x%08X",
                      static_cast<unsigned>(stats.Status()));
        throw std::runtime_error(text);
    }
    return stats.Value();
}

NTSTATUS VeskClient::CancelIo() { return client::CancelIo(handle_); }

HandleEnd VeskClient::CloseObserved(std::optional<client::WaitLimit> limit) {
    // Must come before Close(), because the handle value names nothing afterwards. The cleanup
    // goes out with Close(), and the close only once Release() drops the held reference.
    HeldFile held(handle_);
    (void)Close();
    return held.Release(Limit(limit));
}

HeldFile VeskClient::CloseHolding() {
    HeldFile held(handle_);
    (void)Close();
    // The reference passes to the caller, so the close waits until that HeldFile is released or
    // destroyed.
    return held;
}

NTSTATUS VeskClient::Close() {
    NTSTATUS status = client::CloseHandle(handle_);
    // Cleared even when CloseHandle fails, so the destructor does not close the same value a
    // second time, when it might already name another file.
    handle_ = {};
    return status;
}

}  // namespace vesk::testbench

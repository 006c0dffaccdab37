// A handle's file object held past its last handle, and the end of a handle as the driver saw it.
//
// HeldFile keeps a reference on a handle's file object: the file object, and with it the driver's
// record, stays until the reference goes, and requests issued through it reach the driver as
// requests the I/O manager had already started when the last handle was closed - what a driver
// sees when a request is still on its way as the cleanup runs. VeskClient::CloseHolding() closes
// a handle that way in one call.
//
// HandleEnd is what closing a handle does not tell (CloseHandle succeeds whatever the driver
// did): what the cleanup and the close dispatch routines returned and completed with.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "client/client.hpp"
#include "nt/io/file_end.hpp"
#include "vesxuser.h"

namespace vesk::nt::io {
struct FileRecord;
}

namespace vesk::testbench {

struct HandleEnd {
    nt::io::EndRequest cleanup;
    nt::io::EndRequest close;
};

class HeldFile {
public:
    // Takes a reference on the file object `handle` names; throws when it is not a handle.
    explicit HeldFile(client::Handle handle);
    // Drops the reference (the close goes out once no request holds the file object).
    ~HeldFile();
    HeldFile(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    HeldFile& operator=(HeldFile&&) = delete;

    // Requests on the file object; each returns what the dispatch routine returned, and
    // `overlapped` holds the outcome once the request is done.
    NTSTATUS Read(std::span<std::uint8_t> buffer, client::Overlapped& overlapped);
    NTSTATUS Write(std::span<const std::uint8_t> frame, client::Overlapped& overlapped);
    NTSTATUS Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                     client::Overlapped& overlapped);
    // The counters through IOCTL_GET_STATISTICS; a refused request throws.
    OPEN_STATISTICS Statistics();
    // Cancels every request in flight on the file object.
    void CancelIo();
    // Cancels only the request issued last on the file object; false when none is in flight.
    bool CancelNewest();

    // The cleanup so far (sent once the last handle was closed) and the close (once it came).
    HandleEnd End() const;
    // Drops the reference now and waits for the close (at most `limit`): how the handle ended.
    HandleEnd Release(std::optional<client::WaitLimit> limit = std::nullopt);

private:
    nt::io::FileRecord* file_ = nullptr;  // null once released
    std::shared_ptr<nt::io::FileEndWatch> watch_;
};

}  // namespace vesk::testbench

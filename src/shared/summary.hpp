// Shared by the Linux vesk tool and the Win32 client: the lines a capture and a send end with,
// from plain counts. Ours first, each naming where a frame went; then tcpdump's three.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::shared {

struct CaptureCounts {
    std::uint64_t captured = 0;             // frames written or printed
    std::uint64_t indicated = 0;            // the handle's FramesIndicated
    std::uint64_t droppedNoRead = 0;        // the handle's FramesDropped: no read was parked
    std::uint64_t refusedByAddressFilter = 0;  // refused by the driver's address filter (or its size rules)
    bool acceptAll = false;                 // the driver's address filter was off
    std::uint64_t refusedByExpression = 0;  // refused by a filter expression in the client
    bool expression = false;                // an expression was given
    std::uint64_t systemDropped = 0;        // dropped before the adapter saw them (a kernel's ring), if known
};

// "N frames captured[ to DESTINATION]", "N frames indicated to the handle", "N frames refused by the
// driver's address filter (--accept-all keeps them)" (left out with accept-all on), "N frames
// dropped by the driver (no read parked)", "N frames refused by the BPF expression" (only with an
// expression); then tcpdump's "N packets captured", "N packets received by filter" (the frames the
// driver's filter took: delivered or dropped for want of a read) and "N packets dropped by kernel"
// (dropped by the driver and before the adapter).
std::vector<std::string> CaptureSummary(const CaptureCounts& counts, std::string_view destination = {});

struct SendCounts {
    std::uint64_t sent = 0;     // writes that succeeded
    std::uint64_t bytes = 0;    // their bytes
    std::uint64_t refused = 0;  // writes that failed
    bool interrupted = false;   // stopped by Ctrl-C before the last frame
};

// "N frames sent (B bytes), R refused[; interrupted]".
std::string SendSummary(const SendCounts& counts);

}  // namespace vesk::shared

// Capture files: writing what a capture took (pcap through libpcap with nanosecond timestamps, or
// pcapng), and reading the frames of a pcap or pcapng file for `vesk send`.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ndis/result.hpp"

namespace vesk::tools {

class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    // Appends one frame; `length` is its length on the wire (at least frame.size()).
    virtual ndis::Result<void> Write(std::span<const std::uint8_t> frame, std::size_t length, timespec at) = 0;
    // Flushes and closes; the file is complete and valid afterwards. Also run by the destructor.
    virtual ndis::Result<void> Close() = 0;
};

// Creates `path` (Ethernet, `snapshot` bytes a frame at most); the error names the path and why.
ndis::Result<std::unique_ptr<FrameWriter>> CreateFrameWriter(const std::string& path, bool pcapng,
                                                             unsigned snapshot);

// Every frame of a pcap or pcapng Ethernet file; the error names the file and what is wrong
// (missing, empty, corrupt, truncated after frame N, not Ethernet).
ndis::Result<std::vector<std::vector<std::uint8_t>>> ReadFrames(const std::string& path);

}  // namespace vesk::tools

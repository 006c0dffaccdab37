// Capture files: writing what a capture took (pcap through the shared record writer with
// nanosecond timestamps, or pcapng), to a file or to standard output; and reading the frames of a
// pcap or pcapng file for `vesk send`.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ndis/result.hpp"

namespace vesk::tools {

class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    // Appends one frame, cut to the snapshot length; `length` is its length on the wire (at least
    // frame.size()).
    virtual ndis::Result<void> Write(std::span<const std::uint8_t> frame, std::size_t length, timespec at) = 0;
    // Flushes and closes; the file is complete and valid afterwards. Also run by the destructor.
    virtual ndis::Result<void> Close() = 0;
    // The reader of the output went away (a pipe closed: EPIPE): an end, not a failure.
    virtual bool OutputClosed() const = 0;
};

struct FrameFileOptions {
    std::string path;             // "-": standard output
    bool pcapng = false;
    std::uint32_t snapshot = 0;   // bytes of each frame kept; 1 to 262144
    bool packetBuffered = false;  // each frame flushed to the output as it is written
};

// Creates the file (Ethernet); the error names the path and why.
ndis::Result<std::unique_ptr<FrameWriter>> CreateFrameWriter(const FrameFileOptions& options);

// Every frame of a pcap or pcapng Ethernet file ("-": standard input); the error names the file and
// what is wrong (missing, empty, corrupt, truncated after frame N, not Ethernet). A record whose
// caplen exceeds its len is left out and named through `skipped`, as tcpdump does.
struct FileFrame {
    std::vector<std::uint8_t> bytes;
    timespec at{};  // the record's timestamp
};
ndis::Result<std::vector<FileFrame>> ReadFrames(const std::string& path,
                                                const std::function<void(const std::string&)>& skipped);

}  // namespace vesk::tools

// The options of `vesk capture` and `vesk send`: which device the adapter is backed by, and what
// each command does with the handle. Plain values; parsing is in options.cpp, running in capture/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job.hpp"

namespace vesk::tools {

struct DeviceChoice {
    enum class Kind { Simulated, Interface, Tap, File };
    Kind kind = Kind::Simulated;
    std::string name;                       // the interface, the TAP device or the capture file
    std::optional<MacAddress> tapStation;   // TAP: the adapter's own address; empty: a fixed default
    unsigned bufferBytes = 8u << 20;        // interface: the kernel's capture buffer
    double speed = 1.0;                     // file: times the file's pace
    bool flatOut = false;                   // file: as fast as the parked reads take the frames
    std::uint64_t seed = 1;                 // simulated: the traffic's seed
    unsigned frames = 32;                   // simulated: frames the adapter receives
};

struct CaptureOptions {
    DeviceChoice device;
    std::string writePath;          // -w; empty: one line per frame on standard output
    bool pcapng = false;            // write pcapng rather than pcap
    std::uint64_t count = 0;        // -c; 0: until the input ends or Ctrl-C
    unsigned readSize = 1514;       // bytes each read asks for
    unsigned reads = 200;           // reads kept parked; 1 to 256
    std::uint32_t packetFilter = 0x20;
    std::optional<MacAddress> station;
    bool acceptAll = false;
    std::string bpf;                // applied in the client to what the driver delivered
    std::vector<std::vector<std::uint8_t>> sends;  // written once the reads are parked, in order
    unsigned processors = 2;
    bool progress = true;           // the progress line, when standard error is a terminal
};

struct SendOptions {
    DeviceChoice device;                           // Simulated, Interface or Tap
    std::string readPath;                          // -r: frames from a capture file
    std::vector<std::vector<std::uint8_t>> frames; // --frame: frames given in hex
    std::uint64_t count = 0;                       // frames to send; 0: each frame once
    double rate = 0;                               // frames per second; 0: flat out
    unsigned processors = 2;
};

}  // namespace vesk::tools

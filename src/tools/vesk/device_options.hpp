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
    bool outgoing = true;                   // interface: the frames this host sends out of it
    bool incoming = true;                   // interface: the frames that arrive on it
    double speed = 1.0;                     // file: times the file's pace
    bool flatOut = false;                   // file: as fast as the parked reads take the frames
    std::uint64_t seed = 1;                 // simulated: the traffic's seed
    unsigned frames = 32;                   // simulated: frames the adapter receives
    std::string driverImage;                // --driver: the built vesk.sys to run; empty: the linked driver
};

// How a frame line shows its time, as tcpdump's -t options: -t none, (default) the time of day,
// -tt seconds since 1970, -ttt since the previous frame, -tttt date and time of day, -ttttt since
// the first frame.
enum class LineTime { None, TimeOfDay, Epoch, SincePrevious, DateAndTime, SinceFirst };

struct CaptureOptions {
    DeviceChoice device;
    std::string writePath;          // -w; empty: one line per frame on standard output; "-": pcap to it
    bool pcapng = false;            // write pcapng rather than pcap
    bool packetBuffered = false;    // -U: each record reaches the output as it is written
    bool lineBuffered = false;      // -l: each frame line reaches the output as it is printed
    LineTime lineTime = LineTime::TimeOfDay;
    bool quiet = false;             // -q: frame lines without the EtherType
    unsigned verbose = 0;           // -v: frame lines with the number of bytes kept
    std::uint64_t count = 0;        // -c; 0: until the input ends or Ctrl-C
    std::uint32_t snapshot = 0;     // -s: bytes of each frame kept; 0: the largest frame the adapter can bring
    unsigned readSize = 0;          // bytes each read asks for; 0: the largest frame the adapter can bring
    unsigned reads = 200;           // reads kept parked; 1 to 256
    std::string readyFile;          // created once the reads are parked
    bool listInterfaces = false;    // -D: list the interfaces and end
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
    double rate = 0;                               // frames per second; 0: flat out (or the file's timing)
    double speed = 1.0;                            // -r: times the file's timing
    bool flatOut = false;                          // -r: not at the file's timing
    unsigned processors = 2;
};

}  // namespace vesk::tools

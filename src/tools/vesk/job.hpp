// The vesk command's job: load the driver into a machine with a simulated adapter carrying seeded
// traffic, open a handle, apply the receive settings, keep reads parked, print each frame that
// arrives, send the frames asked for, and end with the handle's counters.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vesk::tools {

using MacAddress = std::array<std::uint8_t, 6>;

struct JobOptions {
    std::uint64_t seed = 1;          // the traffic's seed
    unsigned frames = 32;            // frames the adapter receives before the job ends
    unsigned processors = 2;         // processors of the machine
    unsigned ntMajor = 5;            // the version the machine reports
    unsigned ntMinor = 1;
    std::uint32_t packetFilter = 0x20;  // the binding's NDIS packet filter (promiscuous)
    std::optional<MacAddress> station;  // the handle's station address; empty: the adapter's
    bool acceptAll = false;          // switch the driver's address filter off
    unsigned reads = 8;              // reads kept parked
    unsigned readSize = 1514;        // bytes each read asks for; at least 14
    std::vector<std::vector<std::uint8_t>> sends;  // frames to send, in order, header included
    std::string driverImage;         // --driver: the built vesk.sys to run (32-bit build); empty: the linked driver
};

inline constexpr MacAddress kAdapterStation{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

// What is wrong with the options, or an empty string.
std::string CheckJobOptions(const JobOptions& options);

// Runs the job, printing to `out` (and problems to `err`). Returns the process exit status: 0, or 1
// when the stand-in refused something on the way.
int RunJob(const JobOptions& options, std::ostream& out, std::ostream& err);

// Formatting shared with the tests that read the job's output.
std::string FormatMac(const std::uint8_t* address);
std::string FormatFrameLine(std::uint64_t timeMicros, const std::uint8_t* frame, std::size_t length);

}  // namespace vesk::tools

// The vesk command line: parsed with CLI11 into the job's options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device_options.hpp"
#include "job.hpp"

namespace vesk::tools {

// A frame given on the command line as hex digits, with optional ':', '-' or '.' between bytes.
std::optional<std::vector<std::uint8_t>> ParseHexFrame(const std::string& text);
std::optional<MacAddress> ParseMac(const std::string& text);
// A packet filter: a number (decimal or 0x hex) or names joined by ',' (directed, multicast,
// all-multicast, broadcast, promiscuous).
std::optional<std::uint32_t> ParsePacketFilter(const std::string& text);

// What the command line asks for: the default job, a capture or a send.
struct Command {
    enum class Kind { Job, Capture, Send };
    Kind kind = Kind::Job;
    JobOptions job;
    CaptureOptions capture;
    SendOptions send;
};

// Parses argv. Returns the exit status to end with when the command should not run (0 after
// --help, 2 after a bad option or value, with the message already printed).
std::optional<int> ParseCommandLine(int argc, char** argv, Command& command);
// The same for a command line of the default job alone; a subcommand is bad usage here.
std::optional<int> ParseCommandLine(int argc, char** argv, JobOptions& options);

}  // namespace vesk::tools

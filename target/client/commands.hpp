// veskcli's commands. Each opens its own handle on \Device\vesk, prints what it did, and returns
// the exit status: 0 done, 1 failed (the status by name on standard error).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::cli {

// The receive settings of a handle, made right after its open (a new binding's packet filter is 0:
// it receives nothing until one is set).
struct ReceiveSettings {
    std::uint32_t packetFilter = 0x20;  // promiscuous, as the Linux tool's default
    std::optional<std::array<std::uint8_t, 6>> station;
    bool acceptAll = false;
};

struct CaptureOptions {
    ReceiveSettings settings;
    std::uint64_t count = 0;   // stop after this many frames; 0: until Ctrl-C
    std::string writePath;     // a pcap file; empty: one line per frame
    unsigned reads = 200;      // reads kept parked, at most 256 (the handle's packets)
    std::uint32_t readSize = 1514;  // bytes each read asks for: the snapshot length
};

struct SendOptions {
    std::string readPath;                         // a pcap file's frames, or
    std::vector<std::vector<std::uint8_t>> frames;  // frames given in hex
    std::uint64_t count = 0;  // frames to send, cycling through those given; 0: each once
    double rate = 0;          // frames per second; 0: flat out
};

int Statistics();
int SetPacketFilter(std::uint32_t filter);
int SetStation(const std::array<std::uint8_t, 6>& station);
int AcceptAll(bool on);
int Reset();
int QueryOid(std::uint32_t oid, std::uint32_t length);
int SetOid(std::uint32_t oid, const std::vector<std::uint8_t>& data);
int Capture(const CaptureOptions& options);
int Send(const SendOptions& options);

}  // namespace vesk::cli

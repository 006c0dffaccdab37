// The device behind the adapter a subcommand binds: a live interface, a TAP device, a capture file,
// or the simulated traffic, each registered with NDIS under its own name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "adapters/host/host_adapter.hpp"
#include "device_options.hpp"
#include "ndis/result.hpp"

namespace vesk::tools {

struct DeviceFigures {
    std::uint64_t received = 0;       // frames the device delivered to the adapter
    std::uint64_t indicated = 0;      // of those, indicated to NDIS
    std::uint64_t refused = 0;        // of those, not indicatable
    std::uint64_t kernelDropped = 0;  // interface: frames the kernel dropped before the adapter saw them
    std::uint64_t sendsSucceeded = 0;
    std::uint64_t sendsFailed = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::u16string NdisName() const = 0;
    virtual MacAddress Station() const = 0;
    // One line on what the device is: its name, addresses and largest frame.
    virtual std::string Describe() const = 0;
    // The longest frame, header included, the adapter can bring: what a read must hold to take
    // any frame whole.
    virtual unsigned LargestFrame() const = 0;
    // The reads are parked: a device that replays frames (a file, the simulated traffic) starts.
    virtual void Begin() {}
    // Allows this many more frames, where the device paces itself by the reads parked (a file
    // replayed flat out, the simulated traffic, an interface with framesWanted); others ignore it.
    virtual void Grant(unsigned frames) { (void)frames; }
    // The first problem the device met, or empty.
    virtual std::string Problem() const { return {}; }
    virtual DeviceFigures Figures() const = 0;
};

struct DeviceSetup {
    std::size_t longestFrame = 0;         // file: a longer frame ends the replay with an error; 0: none
    adapters::InputEndHandler inputEnded;  // the input ended (empty problem) or failed
    // Interface: how many more frames the reads parked can take now; the adapter indicates no
    // more, and the kernel's ring holds the rest until Grant. Empty: as many as come.
    std::function<std::size_t()> framesWanted;
    // File: a record left out (its caplen exceeds its len), named; called from the reader thread.
    std::function<void(const std::string&)> recordSkipped;
    // File: each frame just before it is indicated, with its record's time and length in the file
    // (see FileAdapterOptions::frameIndicating).
    std::function<void(std::span<const std::uint8_t>, std::int64_t, std::uint32_t)> fileFrameIndicating;
};

// Registers the device's adapter; the machine must be running. The error says what is wrong.
ndis::Result<std::unique_ptr<Device>> OpenDevice(const DeviceChoice& choice, const DeviceSetup& setup);

}  // namespace vesk::tools

// One line per captured frame, as `vesk capture` prints without -w: the time (in the form -t
// chooses), source, destination, EtherType and length, tcpdump's order of things.
#pragma once

#include <ctime>
#include <span>
#include <string>

#include "device_options.hpp"

namespace vesk::tools {

class FrameLines {
public:
    FrameLines(LineTime time, bool quiet, unsigned verbose) : time_(time), quiet_(quiet), verbose_(verbose) {}
    // The column header, or empty where the format has none.
    std::string Header() const;
    // `frame` holds the bytes read (at least the 14-byte header), `length` the frame's length.
    std::string Line(std::span<const std::uint8_t> frame, std::size_t length, timespec at);

private:
    std::string Time(timespec at);

    LineTime time_;
    bool quiet_;
    unsigned verbose_;
    std::uint64_t number_ = 0;
    timespec first_{};
    timespec previous_{};
};

}  // namespace vesk::tools

#include "frame_line.hpp"

#include <cstdio>

#include "job.hpp"

namespace vesk::tools {
namespace {

std::int64_t Nanos(timespec at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; }

std::string Seconds(std::int64_t nanos) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(nanos / 1'000'000'000),
                  static_cast<long long>(nanos % 1'000'000'000 / 1000));
    return text;
}

}  // namespace

std::string FrameLines::Header() const {
    if (quiet_) return {};
    const char* time = "";
    switch (time_) {
        case LineTime::None: time = ""; break;
        case LineTime::TimeOfDay: time = "time            "; break;
        case LineTime::Epoch: time = "time                "; break;
        case LineTime::SincePrevious:
        case LineTime::SinceFirst: time = "time        "; break;
        case LineTime::DateAndTime: time = "date       time            "; break;
    }
    return std::string(time) + "source             destination        type    length";
}

std::string FrameLines::Time(timespec at) {
    if (number_ == 1) first_ = previous_ = at;
    const std::int64_t since = Nanos(at) - Nanos(previous_);
    previous_ = at;
    char text[64];
    switch (time_) {
        case LineTime::None: return {};
        case LineTime::Epoch: return Seconds(Nanos(at)) + "  ";
        case LineTime::SincePrevious: return Seconds(since) + "  ";
        case LineTime::SinceFirst: return Seconds(Nanos(at) - Nanos(first_)) + "  ";
        case LineTime::TimeOfDay:
        case LineTime::DateAndTime: {
            std::tm local{};
            const time_t seconds = at.tv_sec;
            localtime_r(&seconds, &local);
            const char* format = time_ == LineTime::TimeOfDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S";
            const std::size_t n = std::strftime(text, sizeof text, format, &local);
            std::snprintf(text + n, sizeof text - n, ".%06ld  ", static_cast<long>(at.tv_nsec / 1000));
            return text;
        }
    }
    return {};
}

std::string FrameLines::Line(std::span<const std::uint8_t> frame, std::size_t length, timespec at) {
    ++number_;
    std::string line = Time(at);
    if (verbose_ > 0) {
        line.push_back('#');
        line += std::to_string(number_);
        line += "  ";
    }
    char rest[96];
    if (quiet_) {
        std::snprintf(rest, sizeof rest, "%s > %s, length %zu", FormatMac(frame.data() + 6).c_str(),
                      FormatMac(frame.data()).c_str(), length);
    } else {
        const unsigned type = (static_cast<unsigned>(frame[12]) << 8) | frame[13];
        std::snprintf(rest, sizeof rest, "%s  %s  0x%04x  %zu", FormatMac(frame.data() + 6).c_str(),
                      FormatMac(frame.data()).c_str(), type, length);
    }
    line += rest;
    if (verbose_ > 0 && frame.size() != length) line += " (" + std::to_string(frame.size()) + " read)";
    return line;
}

}  // namespace vesk::tools

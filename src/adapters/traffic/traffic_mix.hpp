// A steady, seeded mix of Ethernet traffic: broadcast ARP, frames to and from a station, IP
// multicast (01 00 5E), the 01 00 0E group, and other unicast, short and long. The same seed
// gives the same frames at the same simulated times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vesk::adapters {

using MacAddress = std::array<std::uint8_t, 6>;

enum class FrameKind : std::uint8_t {
    BroadcastArp,
    ToStation,
    FromStation,
    IpMulticast,
    Group,
    OtherUnicast,
    Count
};

const char* FrameKindName(FrameKind kind) noexcept;

struct TrafficOptions {
    std::uint64_t seed = 1;                       // decides every frame and every gap
    MacAddress station{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};  // the adapter's own address
    std::uint32_t meanGapMicros = 2000;           // mean simulated time between frames; > 0
    std::uint16_t minLength = 60;                 // shortest frame, header included; >= 14
    std::uint16_t maxLength = 1514;               // longest frame; >= minLength, <= 1514
    // Relative weight of each kind, in FrameKind order; at least one positive.
    std::array<std::uint32_t, static_cast<std::size_t>(FrameKind::Count)> weights{3, 4, 2, 2, 2, 3};
};

// Returns an empty string when the options are usable, else what is wrong with them.
std::string CheckTrafficOptions(const TrafficOptions& options);

struct FrameInfo {
    FrameKind kind;
    std::uint64_t timeMicros;  // simulated time the frame arrives
    std::size_t length;        // bytes written, header included
};

class TrafficMix {
public:
    static constexpr std::size_t kMaxFrame = 1514;

    explicit TrafficMix(const TrafficOptions& options);

    // Writes the next frame into `out` (at least kMaxFrame bytes) and says what it is.
    FrameInfo Next(std::span<std::uint8_t> out) noexcept;

    const TrafficOptions& Options() const noexcept { return options_; }

private:
    std::uint64_t Random() noexcept;
    std::uint32_t Below(std::uint32_t n) noexcept { return static_cast<std::uint32_t>(Random() % n); }

    TrafficOptions options_;
    std::uint64_t state_;
    std::uint64_t now_ = 0;
    std::uint32_t totalWeight_ = 0;
};

}  // namespace vesk::adapters

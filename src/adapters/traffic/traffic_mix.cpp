/*
 * Generates a repeatable stream of Ethernet frames from a seed. Each call to Next picks a kind by
 * weight, builds addresses, type and length for it, fills the payload and advances a simulated
 * clock. Every random choice draws from the single state_, so adding, removing or reordering a
 * draw changes all that follows for a given seed. The options must have passed CheckTrafficOptions
 * first, since the constructor and Next do not check them again.
 */
#include "adapters/traffic/traffic_mix.hpp"

#include <algorithm>
#include <cstring>

namespace vesk::adapters {
namespace {

constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void PutAddress(std::uint8_t* at, const MacAddress& address) { std::memcpy(at, address.data(), 6); }

// Writes the high byte first, as Ethernet requires on any host: 0x0806 becomes 08 06.
void PutType(std::uint8_t* at, std::uint16_t type) {
    at[0] = static_cast<std::uint8_t>(type >> 8);
    at[1] = static_cast<std::uint8_t>(type);
}

}  // namespace

const char* FrameKindName(FrameKind kind) noexcept {
    switch (kind) {
        case FrameKind::BroadcastArp: return "broadcast-arp";
        case FrameKind::ToStation: return "to-station";
        case FrameKind::FromStation: return "from-station";
        case FrameKind::IpMulticast: return "ip-multicast";
        case FrameKind::Group: return "group";
        case FrameKind::OtherUnicast: return "other-unicast";
        case FrameKind::Count: break;
    }
    return "?";
}

std::string CheckTrafficOptions(const TrafficOptions& options) {
    if (options.meanGapMicros == 0) return "the mean gap between frames must be positive";
    if (options.minLength < 14) return "frames must be at least 14 bytes (the header)";
    if (options.maxLength < options.minLength) return "the longest frame is shorter than the shortest";
    if (options.maxLength > TrafficMix::kMaxFrame) return "frames longer than 1514 bytes do not fit the medium";
    // Summed in 64 bits so that large weights cannot wrap before the range check below; the mix
    // itself keeps the total in 32 bits. A zero total would make Next take a remainder by zero.
    std::uint64_t total = 0;
    for (auto w : options.weights) total += w;
    if (total == 0) return "at least one kind of frame needs a positive weight";
    if (total > 0xFFFFFFFFu) return "the weights are too large";
    // The lowest bit of the first octet marks a group address.
    if (options.station[0] & 1) return "the station address must be a unicast address";
    return {};
}

TrafficMix::TrafficMix(const TrafficOptions& options) : options_(options), state_(options.seed) {
    for (auto w : options_.weights) totalWeight_ += w;
}

// This is the SplitMix64 generator: the state moves by a fixed odd constant and the shifts and
// multiplications scramble a copy of it, so any seed works, zero included.
std::uint64_t TrafficMix::Random() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

FrameInfo TrafficMix::Next(std::span<std::uint8_t> out) noexcept {
    std::uint32_t pick = Below(totalWeight_);
    auto kind = FrameKind::BroadcastArp;
    // Walks the weights, subtracting each one passed. With the default weights 3, 4, 2, 2, 2, 3
    // the total is 16; a pick of 8 becomes 5, then 1, which is below 2 and selects FromStation. A
    // kind of weight 0 can never match.
    for (std::size_t i = 0; i < options_.weights.size(); ++i) {
        if (pick < options_.weights[i]) {
            kind = static_cast<FrameKind>(i);
            break;
        }
        pick -= options_.weights[i];
    }

    MacAddress other{};
    for (auto& b : other) b = static_cast<std::uint8_t>(Random());
    other[0] = static_cast<std::uint8_t>((other[0] & 0xFC) | 0x02);  // unicast, locally administered

    MacAddress destination = other;
    MacAddress source = other;
    std::uint16_t type = 0x0800;
    // The added 1 makes maxLength reachable: for 60 and 1514 this is 60 + Below(1455), so 60 to
    // 1514. ARP overwrites the result, but the draw still advances the generator.
    std::size_t length = options_.minLength + Below(options_.maxLength - options_.minLength + 1u);
    switch (kind) {
        case FrameKind::BroadcastArp:
            destination = kBroadcast;
            type = 0x0806;
            // ARP frames have the 60-byte minimum size unless the limits exclude it; with
            // minLength 100 they are 100 bytes.
            length = std::clamp<std::size_t>(60, options_.minLength, options_.maxLength);
            break;
        case FrameKind::ToStation:
            destination = options_.station;
            break;
        case FrameKind::FromStation:
            source = options_.station;
            break;
        case FrameKind::IpMulticast:
            // IPv4 multicast maps only 23 group bits into the address, so the top bit of the
            // fourth octet stays clear. Braced initialisers are evaluated left to right, which
            // keeps the draws in a fixed order.
            destination = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(Random() & 0x7F),
                           static_cast<std::uint8_t>(Random()), static_cast<std::uint8_t>(Random())};
            break;
        case FrameKind::Group:
            destination = {0x01, 0x00, 0x0E, static_cast<std::uint8_t>(Random()),
                           static_cast<std::uint8_t>(Random()), static_cast<std::uint8_t>(Random())};
            type = 0x88B5;
            break;
        case FrameKind::OtherUnicast:
            destination = {static_cast<std::uint8_t>((Random() & 0xFC) | 0x02),
                           static_cast<std::uint8_t>(Random()), static_cast<std::uint8_t>(Random()),
                           static_cast<std::uint8_t>(Random()), static_cast<std::uint8_t>(Random()),
                           static_cast<std::uint8_t>(Random())};
            break;
        case FrameKind::Count:
            break;
    }

    std::uint8_t* frame = out.data();
    PutAddress(frame, destination);
    PutAddress(frame + 6, source);
    PutType(frame + 12, type);
    // The payload depends only on position and length, so a receiver can recompute it: byte 14 of
    // a 60-byte frame is 98 + 60 = 158.
    for (std::size_t i = 14; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + length);

    // Exponential-ish gaps: uniform in [0, 2 * mean].
    now_ += 1 + Below(2 * options_.meanGapMicros);
    // The step is at least 1, so timestamps strictly increase; a mean of 2000 gives steps of 1 to
    // 4000.
    return FrameInfo{kind, now_, length};
}

}  // namespace vesk::adapters

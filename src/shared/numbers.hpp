// Shared by the Linux vesk tool and the Win32 client: the numbers and byte strings a command line
// gives, parsed strictly. Each parser takes the whole text or refuses it, saying why: no sign, no
// blanks, no trailing junk, no value past the type or the range (a negative count is never taken
// as a huge one, nor an overflowing one as "unlimited").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::shared {

// A parsed value, or why the text is not one (`error` names the text; the caller adds the option).
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;  // empty when `value` holds
    explicit operator bool() const noexcept { return value.has_value(); }
    const T& operator*() const { return *value; }
};

// A decimal count of 0 to `maximum`: digits only.
Parsed<std::uint64_t> ParseCount(std::string_view text, std::uint64_t maximum = UINT64_MAX);
// A decimal whole number from `minimum` to `maximum`.
Parsed<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t minimum, std::uint64_t maximum);

// A rate in frames per second, or a speed factor: a finite decimal number from `minimum` to
// `maximum` (both positive); "nan", "inf" and values that would round to nothing are refused.
Parsed<double> ParseRate(std::string_view text, double minimum, double maximum);
inline constexpr double kLowestRate = 0.001;        // frames per second: one in 1000 s
inline constexpr double kHighestRate = 100'000'000;  // past any link this tool can drive

// A snapshot length as tcpdump takes it: 1 to kLargestSnapshot bytes of each frame are kept,
// 0 means the default (the largest frame the adapter can bring). Returns 0 for the default.
inline constexpr std::uint32_t kLargestSnapshot = 262144;
Parsed<std::uint32_t> ParseSnapshotLength(std::string_view text);

// Bytes given as hex digit pairs, with at most one ':', '-' or '.' between two bytes; 1 to
// kLongestHexFrame bytes ("ff:ff:ff:ff:ff:ff:02:00:5e:10:00:01:08:06").
inline constexpr std::size_t kLongestHexFrame = 65535;
Parsed<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);
// Six hex bytes.
Parsed<std::array<std::uint8_t, 6>> ParseMacAddress(std::string_view text);
// An NDIS packet filter: a number (decimal, or hex after 0x) or names joined by ',' from
// directed (0x01), multicast (0x02), all-multicast (0x04), broadcast (0x08), promiscuous (0x20).
Parsed<std::uint32_t> ParsePacketFilter(std::string_view text);

}  // namespace vesk::shared

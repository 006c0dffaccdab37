// Shared by the Linux vesk tool and the Win32 client.
#include "shared/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vesk::shared {
namespace {

std::string Quoted(std::string_view text) {
    std::string quoted(1, '"');
    quoted.append(text);
    quoted.push_back('"');
    return quoted;
}

template <typename T>
Parsed<T> Refused(std::string message) {
    return Parsed<T>{std::nullopt, std::move(message)};
}

template <typename T>
Parsed<T> Taken(T value) {
    return Parsed<T>{std::move(value), {}};
}

bool AllDigits(std::string_view text, bool hex) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (!digit && !letter) return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ':' || c == '-' || c == '.'; }

}  // namespace

Parsed<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t minimum, std::uint64_t maximum) {
    const std::string range = std::to_string(minimum) + " to " + std::to_string(maximum);
    if (!AllDigits(text, false)) return Refused<std::uint64_t>("not a whole number of " + range + ": " + Quoted(text));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error == std::errc::result_out_of_range || (error == std::errc() && (value < minimum || value > maximum))) {
        return Refused<std::uint64_t>("out of range (" + range + "): " + Quoted(text));
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        return Refused<std::uint64_t>("not a whole number of " + range + ": " + Quoted(text));
    }
    return Taken(value);
}

Parsed<std::uint64_t> ParseCount(std::string_view text, std::uint64_t maximum) {
    return ParseUnsigned(text, 0, maximum);
}

Parsed<double> ParseRate(std::string_view text, double minimum, double maximum) {
    char range[96];
    std::snprintf(range, sizeof range, "%g to %g", minimum, maximum);
    const auto refuse = [&](const char* why) { return Refused<double>(std::string(why) + " (" + range + "): " + Quoted(text)); };
    // Digits, one point and an exponent; from_chars itself would also take "nan" and "inf".
    bool digit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') {
            return refuse("not a number");
        }
    }
    if (!digit || text.front() == '-' || text.front() == '+') return refuse("not a positive number");
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return refuse("out of range");
    if (error != std::errc() || end != text.data() + text.size()) return refuse("not a number");
    if (!std::isfinite(value) || value < minimum || value > maximum) return refuse("out of range");
    return Taken(value);
}

Parsed<std::uint32_t> ParseSnapshotLength(std::string_view text) {
    auto parsed = ParseUnsigned(text, 0, kLargestSnapshot);
    if (!parsed) return Refused<std::uint32_t>("not a snapshot length: " + parsed.error);
    return Taken(static_cast<std::uint32_t>(*parsed));
}

Parsed<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
    const auto refuse = [&] {
        return Refused<std::vector<std::uint8_t>>("not hex bytes (pairs of hex digits, ':' between bytes allowed): " +
                                                  Quoted(text));
    };
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        // One separator at most, and only between two bytes.
        if (IsSeparator(text[i]) && !bytes.empty() && i + 1 < text.size() && !IsSeparator(text[i + 1])) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return refuse();
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return refuse();
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        if (bytes.size() > kLongestHexFrame) {
            return Refused<std::vector<std::uint8_t>>("more than " + std::to_string(kLongestHexFrame) + " bytes");
        }
        i += 2;
    }
    if (bytes.empty()) return refuse();
    return Taken(std::move(bytes));
}

Parsed<std::array<std::uint8_t, 6>> ParseMacAddress(std::string_view text) {
    auto bytes = ParseHexBytes(text);
    if (!bytes || bytes.value->size() != 6) {
        return Refused<std::array<std::uint8_t, 6>>("not six hex bytes: " + Quoted(text));
    }
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t k = 0; k < 6; ++k) mac[k] = (*bytes)[k];
    return Taken(mac);
}

Parsed<std::uint32_t> ParsePacketFilter(std::string_view text) {
    const auto refuse = [&] {
        return Refused<std::uint32_t>(
            "not a packet filter (a number, or directed, multicast, all-multicast, broadcast, promiscuous joined by "
            "commas): " +
            Quoted(text));
    };
    if (text.empty()) return refuse();
    if (text.front() >= '0' && text.front() <= '9') {
        // Decimal, or hex after 0x: a leading 0 alone does not make a number octal.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string_view digits = hex ? text.substr(2) : text;
        if (!AllDigits(digits, hex)) return refuse();
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        if (error != std::errc() || end != digits.data() + digits.size()) return refuse();
        return Taken(value);
    }
    std::uint32_t filter = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view name = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (name == "directed") filter |= 0x01;
        else if (name == "multicast") filter |= 0x02;
        else if (name == "all-multicast") filter |= 0x04;
        else if (name == "broadcast") filter |= 0x08;
        else if (name == "promiscuous") filter |= 0x20;
        else return refuse();  // also an empty name, as in "directed,,broadcast" or "directed,"
        if (comma == std::string_view::npos) return Taken(filter);
        start = comma + 1;
    }
}

}  // namespace vesk::shared

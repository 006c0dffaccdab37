#include "options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vesk::tools {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ':' || c == '-' || c == '.'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseHexFrame(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        // One separator at most, and only between two bytes.
        if (IsSeparator(text[i]) && !bytes.empty() && i + 1 < text.size() && !IsSeparator(text[i + 1])) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    if (bytes.empty() || bytes.size() > 65535) return std::nullopt;
    return bytes;
}

std::optional<MacAddress> ParseMac(const std::string& text) {
    auto bytes = ParseHexFrame(text);
    if (!bytes || bytes->size() != 6) return std::nullopt;
    MacAddress mac;
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    return mac;
}

std::optional<std::uint32_t> ParsePacketFilter(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        // Decimal, or hex after 0x: a leading 0 alone does not make a number octal.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const auto isDigit = [hex](unsigned char c) { return hex ? std::isxdigit(c) != 0 : std::isdigit(c) != 0; };
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
        try {
            unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
            if (value > 0xFFFFFFFFull) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        } catch (const std::exception&) {
            return std::nullopt;  // too long for any number
        }
    }
    std::uint32_t filter = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name == "directed") filter |= 0x01;
        else if (name == "multicast") filter |= 0x02;
        else if (name == "all-multicast") filter |= 0x04;
        else if (name == "broadcast") filter |= 0x08;
        else if (name == "promiscuous") filter |= 0x20;
        else return std::nullopt;  // also an empty name, as in "directed,,broadcast" or "directed,"
        if (comma == std::string::npos) return filter;
        start = comma + 1;
    }
}

std::optional<int> ParseCommandLine(int argc, char** argv, JobOptions& options) {
    CLI::App app{
        "vesk: loads the vesk driver into the NT and NDIS stand-in with a simulated Ethernet adapter that\n"
        "carries a steady, seeded mix of traffic (broadcast ARP, frames to and from the station, IP multicast,\n"
        "the 01-00-0E group, other unicast), opens a handle, applies the receive settings, keeps reads parked,\n"
        "prints one line per received frame (time, source, destination, EtherType, length), sends the frames\n"
        "given, and ends with the handle's seven counters.",
        "vesk"};
    std::string filter = "promiscuous";
    std::string station;
    std::vector<std::string> sends;
    std::string version = "5.1";

    // The conversion to an unsigned seed would wrap a negative one silently to a large one.
    const CLI::Validator notNegative(
        [](std::string& text) {
            return text.find('-') == std::string::npos ? std::string() : "a seed is 0 or more: " + text;
        },
        "");
    app.add_option("--seed", options.seed, "Seed of the adapter's traffic; the same seed gives the same frames")
        ->capture_default_str()
        ->check(notNegative);
    app.add_option("--frames", options.frames, "Frames the adapter receives before the job ends")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    app.add_option("--filter", filter,
                   "The binding's NDIS packet filter: a number, or names joined by commas from directed, "
                   "multicast, all-multicast, broadcast, promiscuous")
        ->capture_default_str();
    app.add_option("--station", station,
                   "The handle's station address, as six hex bytes (02:00:5e:10:00:01); default: the adapter's");
    app.add_flag("--accept-all", options.acceptAll, "Switch the driver's address filter off: every frame is taken");
    app.add_option("--send", sends,
                   "A frame to send, header included, as hex bytes (ff:ff:ff:ff:ff:ff:02:00:...); repeatable");
    app.add_option("--reads", options.reads, "Reads kept parked")->capture_default_str()->check(CLI::Range(1u, 255u));
    app.add_option("--read-size", options.readSize, "Bytes each read asks for")
        ->capture_default_str()
        ->check(CLI::Range(14u, 65536u));
    app.add_option("--processors", options.processors, "Processors of the simulated machine")
        ->capture_default_str()
        ->check(CLI::Range(1u, 64u));
    app.add_option("--nt-version", version, "The NT version the machine reports, as major.minor")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    auto fail = [&](const std::string& message) {
        std::cerr << "vesk: " << message << "\nRun with --help for more information.\n";
        return 2;
    };
    auto parsedFilter = ParsePacketFilter(filter);
    if (!parsedFilter) return fail("--filter: not a packet filter: " + filter);
    options.packetFilter = *parsedFilter;
    if (!station.empty()) {
        auto mac = ParseMac(station);
        if (!mac) return fail("--station: not six hex bytes: " + station);
        if ((*mac)[0] & 1) return fail("--station: a station address must be unicast: " + station);
        options.station = *mac;
    }
    for (const auto& text : sends) {
        auto frame = ParseHexFrame(text);
        if (!frame) return fail("--send: not a frame of hex bytes: " + text);
        options.sends.push_back(std::move(*frame));
    }
    unsigned major = 0, minor = 0;
    char dot = 0, extra = 0;
    std::istringstream versionText(version);
    if (!(versionText >> major >> dot >> minor) || dot != '.' || (versionText >> extra) || major > 255 ||
        minor > 255) {
        return fail("--nt-version: expected major.minor, such as 5.1: " + version);
    }
    options.ntMajor = major;
    options.ntMinor = minor;
    return std::nullopt;
}

}  // namespace vesk::tools

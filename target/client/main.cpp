// veskcli: a Win32 console client of the vesk driver (Windows 2000, XP, 2003). Every command opens
// its own handle on \Device\vesk; statuses are given by name. Exit status: 0 done, 1 failed, 2 bad
// usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "shared/numbers.hpp"

namespace {

constexpr char kUsage[] =
    "usage: veskcli COMMAND\n"
    "  capture [-c N] [-w FILE.pcap] [--reads N] [-s N] [--filter F] [--station MAC] [--accept-all]\n"
    "        frames through a handle: one line each, or a pcap file with -w; Ctrl-C stops.\n"
    "        -c N frames then stop (default: until Ctrl-C); --reads N reads kept parked (1 to 256,\n"
    "        default 200); -s N bytes each read takes (14 to 65535, default 1514); --filter the\n"
    "        binding's packet filter (default promiscuous); --station MAC the driver's station\n"
    "        address (default: the adapter's); --accept-all switches the driver's address filter off\n"
    "  send -r FILE.pcap [--count N] [--rate PPS]   the file's frames (--count N cycles through them)\n"
    "  send --frame HEX [--frame HEX ...] [--count N] [--rate PPS]\n"
    "  stats                     the handle's seven counters\n"
    "  filter F                  set the packet filter: a number or names joined by ',' from\n"
    "                            directed, multicast, all-multicast, broadcast, promiscuous\n"
    "  station MAC               set the station address of the driver's filter\n"
    "  accept-all on|off         switch the driver's address filter off or on\n"
    "  reset                     reset the adapter\n"
    "  oid query OID [LENGTH]    an NDIS query (LENGTH bytes, default 256); OID as 0x... or decimal\n"
    "  oid set OID HEX           an NDIS set with the bytes given\n"
    "filter, station and accept-all last as long as their own handle: capture takes them as options.\n";

int Usage(const std::string& problem) {
    if (problem.empty()) {
        std::fputs(kUsage, stderr);
    } else {
        std::fprintf(stderr, "veskcli: %s (veskcli --help lists the commands)\n", problem.c_str());
    }
    return 2;
}

// A value parsed or the usage error that names the option; *failed is set on error.
template <typename T>
T Take(const vesk::shared::Parsed<T>& parsed, const char* option, std::string* problem) {
    if (!parsed) {
        if (problem->empty()) *problem = std::string(option) + ": " + parsed.error;
        return T{};
    }
    return *parsed;
}

vesk::shared::Parsed<std::uint64_t> ParseOid(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        vesk::shared::Parsed<std::uint64_t> parsed;
        std::uint64_t value = 0;
        if (text.size() > 10) {
            parsed.error = "'" + std::string(text) + "' is longer than 32 bits";
            return parsed;
        }
        for (char c : text.substr(2)) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) {
                parsed.error = "'" + std::string(text) + "' is not a hex number";
                return parsed;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        parsed.value = value;
        return parsed;
    }
    return vesk::shared::ParseUnsigned(text, 0, 0xFFFFFFFF);
}

int RunCapture(int argc, char** argv) {
    vesk::cli::CaptureOptions options;
    std::string problem;
    for (int at = 2; at < argc && problem.empty(); ++at) {
        const std::string_view option = argv[at];
        if (option == "--accept-all") {
            options.settings.acceptAll = true;
            continue;
        }
        if (at + 1 >= argc) return Usage("capture: " + std::string(option) + " needs a value, or is unknown");
        const char* value = argv[++at];
        if (option == "-c") {
            options.count = Take(vesk::shared::ParseCount(value), "-c", &problem);
        } else if (option == "-w") {
            options.writePath = value;
        } else if (option == "--reads") {
            options.reads = static_cast<unsigned>(Take(vesk::shared::ParseUnsigned(value, 1, 256), "--reads", &problem));
        } else if (option == "-s") {
            options.readSize = static_cast<std::uint32_t>(Take(vesk::shared::ParseUnsigned(value, 14, 65535), "-s", &problem));
        } else if (option == "--filter") {
            options.settings.packetFilter = Take(vesk::shared::ParsePacketFilter(value), "--filter", &problem);
        } else if (option == "--station") {
            options.settings.station = Take(vesk::shared::ParseMacAddress(value), "--station", &problem);
        } else {
            return Usage("capture: unknown option " + std::string(option));
        }
    }
    if (!problem.empty()) return Usage("capture: " + problem);
    return vesk::cli::Capture(options);
}

int RunSend(int argc, char** argv) {
    vesk::cli::SendOptions options;
    std::string problem;
    for (int at = 2; at < argc && problem.empty(); ++at) {
        const std::string_view option = argv[at];
        if (at + 1 >= argc) return Usage("send: " + std::string(option) + " needs a value, or is unknown");
        const char* value = argv[++at];
        if (option == "-r") {
            options.readPath = value;
        } else if (option == "--frame") {
            options.frames.push_back(Take(vesk::shared::ParseHexBytes(value), "--frame", &problem));
        } else if (option == "--count") {
            options.count = Take(vesk::shared::ParseCount(value), "--count", &problem);
        } else if (option == "--rate") {
            options.rate = Take(vesk::shared::ParseRate(value, vesk::shared::kLowestRate, vesk::shared::kHighestRate),
                                "--rate", &problem);
        } else {
            return Usage("send: unknown option " + std::string(option));
        }
    }
    if (!problem.empty()) return Usage("send: " + problem);
    if (options.readPath.empty() == options.frames.empty()) return Usage("send: give -r FILE or --frame HEX, not both");
    return vesk::cli::Send(options);
}

int Run(int argc, char** argv) {
    if (argc < 2) return Usage("");
    const std::string_view command = argv[1];
    const int extra = argc - 2;
    std::string problem;
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "capture") return RunCapture(argc, argv);
    if (command == "send") return RunSend(argc, argv);
    if (command == "stats" || command == "reset") {
        if (extra != 0) return Usage(std::string(command) + " takes no arguments");
        return command == "stats" ? vesk::cli::Statistics() : vesk::cli::Reset();
    }
    if (command == "filter") {
        if (extra != 1) return Usage("filter: give one FILTER");
        const std::uint32_t filter = Take(vesk::shared::ParsePacketFilter(argv[2]), "filter", &problem);
        return problem.empty() ? vesk::cli::SetPacketFilter(filter) : Usage(problem);
    }
    if (command == "station") {
        if (extra != 1) return Usage("station: give one MAC");
        const auto station = Take(vesk::shared::ParseMacAddress(argv[2]), "station", &problem);
        return problem.empty() ? vesk::cli::SetStation(station) : Usage(problem);
    }
    if (command == "accept-all") {
        if (extra != 1 || (std::strcmp(argv[2], "on") != 0 && std::strcmp(argv[2], "off") != 0)) {
            return Usage("accept-all: give on or off");
        }
        return vesk::cli::AcceptAll(std::strcmp(argv[2], "on") == 0);
    }
    if (command == "oid") {
        const bool query = extra >= 2 && extra <= 3 && std::strcmp(argv[2], "query") == 0;
        const bool set = extra == 3 && std::strcmp(argv[2], "set") == 0;
        if (!query && !set) return Usage("oid: query OID [LENGTH] or set OID HEX");
        const auto oid = static_cast<std::uint32_t>(Take(ParseOid(argv[3]), "OID", &problem));
        if (query) {
            const auto length = extra == 3 ? Take(vesk::shared::ParseUnsigned(argv[4], 1, 65536), "LENGTH", &problem) : 256;
            return problem.empty() ? vesk::cli::QueryOid(oid, static_cast<std::uint32_t>(length)) : Usage(problem);
        }
        const auto data = Take(vesk::shared::ParseHexBytes(argv[4]), "HEX", &problem);
        return problem.empty() ? vesk::cli::SetOid(oid, data) : Usage(problem);
    }
    return Usage("unknown command " + std::string(command));
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }

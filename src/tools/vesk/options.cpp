#include "options.hpp"

#include <CLI/CLI.hpp>

#include "shared/numbers.hpp"

#include <algorithm>
#include <iostream>
#include <cctype>
#include <fstream>
#include <sstream>

namespace vesk::tools {

std::optional<std::vector<std::uint8_t>> ParseHexFrame(const std::string& text) { return shared::ParseHexBytes(text).value; }

std::optional<MacAddress> ParseMac(const std::string& text) { return shared::ParseMacAddress(text).value; }

std::optional<std::uint32_t> ParsePacketFilter(const std::string& text) { return shared::ParsePacketFilter(text).value; }

namespace {

constexpr const char* kDescription =
    "vesk: loads the vesk driver into the NT and NDIS stand-in with a simulated Ethernet adapter that\n"
    "carries a steady, seeded mix of traffic (broadcast ARP, frames to and from the station, IP multicast,\n"
    "the 01-00-0E group, other unicast), opens a handle, applies the receive settings, keeps reads parked,\n"
    "prints one line per received frame (time, source, destination, EtherType, length), sends the frames\n"
    "given, and ends with the handle's seven counters.\n"
    "Subcommands: `vesk capture` captures from an interface, a TAP device, a capture file or the simulated\n"
    "traffic; `vesk send` sends frames onto one (see `vesk capture --help`, `vesk send --help`).";

// Prints the message and returns the status for bad usage, so that a caller can report and leave
// in one return statement.
int Fail(const std::string& message) {
    std::cerr << "vesk: " << message << "\nRun with --help for more information.\n";
    return 2;
}

// The device options both subcommands share; `file` adds -r FILE as a source of received frames.
struct DeviceTexts {
    std::string interfaceName;
    std::string tapName;
    std::string tapStation;
    std::string file;
    std::string speed;
    std::string bufferKiB;
};

// Parses `text` for `option` with `parse` into `into`; the message names the option.
template <typename T, typename Parse>
std::optional<int> Take(const std::string& option, const std::string& text, Parse parse, T& into) {
    if (text.empty()) return std::nullopt;  // not given
    auto parsed = parse(text);
    if (!parsed) return Fail(option + ": " + parsed.error);
    into = static_cast<T>(*parsed);
    return std::nullopt;
}

// --driver: the built driver image instead of the linked driver. The image is 32-bit x86 code, so
// only a 32-bit build of this command can run it.
void AddDriverOption(CLI::App& app, std::string& path) {
    app.add_option("--driver", path,
                   "Run the built driver image (vesk.sys, PE32 i386) instead of the driver linked in, with special "
                   "pool on; needs a 32-bit build of this command (scripts/run.sh --driver builds one)");
}

void AddDeviceOptions(CLI::App& app, DeviceChoice& device, DeviceTexts& texts, bool file) {
    AddDriverOption(app, device.driverImage);
    auto* iface = app.add_option("-i,--interface", texts.interfaceName,
                                 "An existing Linux interface (one end of a veth pair, say), through an AF_PACKET "
                                 "receive ring; needs CAP_NET_RAW");
    auto* tap = app.add_option("--tap", texts.tapName,
                               "A Linux TAP device, created when missing (needs CAP_NET_ADMIN); the Linux stack "
                               "on it is the peer");
    app.add_option("--tap-station", texts.tapStation,
                   "The TAP adapter's own station address (default 02:00:5e:10:00:02), distinct from the Linux "
                   "side's");
    auto* bytes = app.add_option("--buffer-size", device.bufferBytes, "Interface: the kernel's capture buffer in bytes")
        ->capture_default_str()
        ->check(CLI::Range(65536u, 1u << 30));
    app.add_option("-B", texts.bufferKiB, "Interface: the kernel's capture buffer in KiB, as tcpdump's -B")->excludes(bytes);
    if (file) {
        auto* read = app.add_option("-r,--read-file", texts.file,
                                    "A pcap or pcapng file whose frames the adapter receives (\"-\": standard input)");
        app.add_option("--speed", texts.speed, "File: replay at this many times the file's own pace (0.001 to 1000000)");
        app.add_flag("--flat-out", device.flatOut,
                     "File: replay as fast as the parked reads take the frames (nothing is dropped)");
        read->excludes(iface)->excludes(tap);
        iface->excludes(tap);
        app.add_option("--seed", device.seed, "Simulated traffic: its seed")->capture_default_str();
        app.add_option("--frames", device.frames, "Simulated traffic: frames the adapter receives")
            ->capture_default_str()
            ->check(CLI::Range(0u, 100000000u));
    } else {
        iface->excludes(tap);
    }
}

std::optional<int> FinishDevice(DeviceChoice& device, const DeviceTexts& texts) {
    if (!texts.interfaceName.empty()) {
        device.kind = DeviceChoice::Kind::Interface;
        device.name = texts.interfaceName;
    } else if (!texts.tapName.empty()) {
        device.kind = DeviceChoice::Kind::Tap;
        device.name = texts.tapName;
    } else if (!texts.file.empty()) {
        device.kind = DeviceChoice::Kind::File;
        device.name = texts.file;
    }
    if (auto exit = Take("--speed", texts.speed, [](const std::string& t) { return shared::ParseRate(t, 0.001, 1e6); },
                         device.speed)) {
        return exit;
    }
    if (auto exit = Take("-B", texts.bufferKiB, [](const std::string& t) { return shared::ParseUnsigned(t, 64, 1u << 20); },
                         device.bufferBytes)) {
        return exit;
    }
    if (!texts.bufferKiB.empty()) device.bufferBytes *= 1024;
    if (!texts.tapStation.empty()) {
        auto mac = ParseMac(texts.tapStation);
        if (!mac) return Fail("--tap-station: not six hex bytes: " + texts.tapStation);
        if ((*mac)[0] & 1) return Fail("--tap-station: a station address must be unicast: " + texts.tapStation);
        device.tapStation = *mac;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, Command& command) {
    CLI::App app{kDescription, "vesk"};
    app.set_version_flag("--version", "vesk 0.1: the vesk driver (NDIS 4.0 protocol \"VesDrv\") in the NT and NDIS stand-in");
    JobOptions& options = command.job;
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
    AddDriverOption(app, options.driverImage);

    // vesk capture
    CaptureOptions& capture = command.capture;
    DeviceTexts captureDevice;
    std::string captureFilter = "promiscuous";
    std::string captureStation;
    CLI::App* captureApp = app.add_subcommand(
        "capture",
        "Capture frames through a handle on the driver: from an interface (-i), a TAP device (--tap), a capture\n"
        "file (-r) or, by default, the simulated traffic. With -w the frames go to a pcap file with nanosecond\n"
        "timestamps (or pcapng with --pcapng or a .pcapng name); without -w, one line per frame. Each timestamp is\n"
        "taken when the frame's read completes in the client (a read carries no time), the closest to arrival the\n"
        "driver allows. From a file (-r), each frame keeps its record's own time and length: the frame a read\n"
        "brings is matched to the first frame the file adapter indicated with the same bytes and not yet taken\n"
        "(those before it were refused by the driver's filters, which decide by the bytes alone); only a frame the\n"
        "driver dropped for want of a read (counted) can lend its time to a later one with the same bytes. A BPF\n"
        "expression, if given, is applied in the client to what the driver delivered, after the driver's own\n"
        "address filter. The summary at the end goes to standard error; Ctrl-C ends the capture cleanly.");
    AddDeviceOptions(*captureApp, capture.device, captureDevice, true);
    captureApp->add_option("-w,--write", capture.writePath, "Write the frames to this capture file (\"-\": standard output)");
    captureApp->add_flag("--pcapng", capture.pcapng, "Write pcapng rather than pcap");
    captureApp->add_flag("-U,--packet-buffered", capture.packetBuffered,
                         "With -w: each frame reaches the file (or pipe) as it is written, not a buffer at a time");
    captureApp->add_flag("-l", capture.lineBuffered, "Frame lines reach standard output one line at a time");
    std::string countText;
    std::string snapshotText;
    captureApp->add_option("-c,--count", countText, "Stop after this many frames (default 0: until the input ends)");
    captureApp->add_option("-s,--snapshot-length", snapshotText,
                           "Bytes of each frame kept in the file (default 0: the whole frame, up to the largest the "
                           "adapter can bring); each record keeps the frame's whole length");
    captureApp->add_option("--read-size", capture.readSize,
                           "Bytes each read asks for (default: the largest frame the adapter can bring)")
        ->check(CLI::Range(14u, 65535u));
    int timeFlags = 0;
    captureApp->add_flag("-t", timeFlags,
                         "Frame lines: -t no time, -tt seconds since 1970, -ttt since the previous frame, -tttt date "
                         "and time, -ttttt since the first frame (default: the time of day)");
    bool noNames = false;
    bool linkHeaders = false;
    captureApp->add_flag("-n", noNames, "Accepted for tcpdump's sake: no address is ever looked up");
    captureApp->add_flag("-e", linkHeaders, "Accepted for tcpdump's sake: frame lines always show both addresses");
    captureApp->add_flag("-q", capture.quiet, "Shorter frame lines: addresses and length");
    int verbose = 0;
    captureApp->add_flag("-v", verbose, "Frame lines also show the bytes kept and the frame's number");
    bool notPromiscuous = false;
    auto* noPromiscuous = captureApp->add_flag(
        "-p,--no-promiscuous-mode", notPromiscuous,
        "The binding's packet filter takes only frames for the station, multicast and broadcast (directed,multicast,"
        "broadcast) rather than promiscuous");
    std::string filterFile;
    captureApp->add_option("-F", filterFile, "Read the BPF expression from this file");
    captureApp->add_option("--ready-file", capture.readyFile,
                           "Create this file once the reads are parked, when frames can be captured (for scripts)");
    std::string direction;
    captureApp->add_option("-Q,--direction", direction,
                           "Interface: \"in\" takes only the frames that arrive, leaving out those this host sends "
                           "out of the interface; \"out\" only those this host sends; \"inout\" (the default) "
                           "both, as NDIS loops a send back to the other bindings");
    bool listInterfaces = false;
    captureApp->add_flag("-D,--list-interfaces", listInterfaces, "List the interfaces -i can capture from, and exit");
    captureApp->add_option("--reads", capture.reads, "Reads kept parked (at most 256, the handle's packets)")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    captureApp->add_option("--filter", captureFilter,
                           "The binding's NDIS packet filter: a number, or names joined by commas from directed, "
                           "multicast, all-multicast, broadcast, promiscuous")
        ->capture_default_str()
        ->excludes(noPromiscuous);
    captureApp->add_option("--station", captureStation, "The handle's station address; default: the adapter's");
    captureApp->add_flag("--accept-all", capture.acceptAll, "Switch the driver's address filter off");
    captureApp->add_option("--processors", capture.processors, "Processors of the simulated machine")
        ->capture_default_str()
        ->check(CLI::Range(1u, 64u));
    captureApp->add_flag("!--no-progress", capture.progress, "No progress line, even on a terminal");
    std::vector<std::string> captureSends;
    captureApp->add_option("--send", captureSends,
                           "A frame to send once the reads are parked (an ARP request, say), header included, as hex "
                           "bytes; repeatable")
        ->allow_extra_args(false);  // one frame an occurrence, so that a BPF expression may follow
    std::vector<std::string> expression;
    captureApp->add_option("expression", expression, "A BPF expression (as tcpdump takes it), applied in the client");

    // vesk send
    SendOptions& send = command.send;
    DeviceTexts sendDevice;
    std::vector<std::string> sendFrames;
    CLI::App* sendApp = app.add_subcommand(
        "send",
        "Send frames through a handle on the driver: onto an interface (-i), a TAP device (--tap) or, by default,\n"
        "the simulated adapter. The frames come from a capture file (-r) or from --frame; each refused write is\n"
        "reported with its status.");
    AddDeviceOptions(*sendApp, send.device, sendDevice, false);
    sendApp->add_option("-r,--read-file", send.readPath, "Send the frames of this pcap or pcapng file");
    sendApp->add_option("--frame", sendFrames, "A frame to send, header included, as hex bytes; repeatable")
        ->allow_extra_args(false);  // one frame an occurrence, so that a BPF expression may follow
    std::string sendCount;
    std::string sendRate;
    std::string sendSpeed;
    sendApp->add_option("--count", sendCount, "Frames to send, cycling through the frames given (default 0: each once)");
    auto* rate = sendApp->add_option("--rate", sendRate, "Frames per second, 0.001 to 100000000 (default: flat out, or "
                                                         "with -r the file's own timing)");
    auto* speed = sendApp->add_option("--speed", sendSpeed, "-r: follow the file's timing this many times faster");
    auto* flat = sendApp->add_flag("--flat-out", send.flatOut, "-r: as fast as the writes go, not at the file's timing");
    rate->excludes(speed)->excludes(flat);
    speed->excludes(flat);
    sendApp->add_option("--processors", send.processors, "Processors of the simulated machine")
        ->capture_default_str()
        ->check(CLI::Range(1u, 64u));
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    auto fail = [&](const std::string& message) { return Fail(message); };
    if (captureApp->parsed() || sendApp->parsed()) {
        for (const CLI::Option* option : app.get_options()) {
            if (option->count() != 0 && option->get_name() != "--help") {
                return fail(option->get_name() + " belongs to the default job, not to " +
                            (captureApp->parsed() ? "capture" : "send"));
            }
        }
    }
    if (captureApp->parsed()) {
        command.kind = Command::Kind::Capture;
        capture.listInterfaces = listInterfaces;
        if (auto exit = Take("-c", countText, [](const std::string& t) { return shared::ParseCount(t); }, capture.count)) {
            return exit;
        }
        if (auto exit = Take("-s", snapshotText, shared::ParseSnapshotLength, capture.snapshot)) return exit;
        static constexpr LineTime kTimes[] = {LineTime::TimeOfDay, LineTime::None, LineTime::Epoch,
                                              LineTime::SincePrevious, LineTime::DateAndTime, LineTime::SinceFirst};
        if (timeFlags > 5) return fail("-t: at most five (-ttttt)");
        capture.lineTime = kTimes[timeFlags];
        capture.verbose = static_cast<unsigned>(verbose);
        for (const auto& word : expression) capture.bpf += (capture.bpf.empty() ? "" : " ") + word;
        if (!filterFile.empty()) {
            if (!capture.bpf.empty()) return fail("-F " + filterFile + " and an expression: give one of them");
            std::ifstream in(filterFile);
            if (!in) return fail("-F: cannot read " + filterFile);
            std::string word;
            while (in >> word) {
                if (word.starts_with('#')) {  // a comment to the end of its line
                    std::getline(in, word);
                    continue;
                }
                capture.bpf += (capture.bpf.empty() ? "" : " ") + word;
            }
        }
        for (const auto& text : captureSends) {
            auto frame = ParseHexFrame(text);
            if (!frame) return fail("--send: not a frame of hex bytes: " + text);
            capture.sends.push_back(std::move(*frame));
        }
        if (auto exit = FinishDevice(capture.device, captureDevice)) return exit;
        if (!direction.empty()) {
            if (direction != "in" && direction != "out" && direction != "inout") {
                return fail("-Q: \"in\", \"out\" or \"inout\", not \"" + direction + "\"");
            }
            if (capture.device.kind != DeviceChoice::Kind::Interface) {
                return fail("-Q goes with -i: a TAP device, a file and the simulated traffic bring no frames this host sends");
            }
            capture.device.outgoing = direction != "in";
            capture.device.incoming = direction != "out";
        }
        auto parsed = ParsePacketFilter(captureFilter);
        if (!parsed) return fail("--filter: not a packet filter: " + captureFilter);
        capture.packetFilter = notPromiscuous ? 0x0Bu : *parsed;
        if (!captureStation.empty()) {
            auto mac = ParseMac(captureStation);
            if (!mac) return fail("--station: not six hex bytes: " + captureStation);
            if ((*mac)[0] & 1) return fail("--station: a station address must be unicast: " + captureStation);
            capture.station = *mac;
        }
        const std::string& path = capture.writePath;
        if (path.size() > 7 && path.compare(path.size() - 7, 7, ".pcapng") == 0) capture.pcapng = true;
        if (capture.pcapng && path.empty()) return fail("--pcapng needs -w FILE");
        if (capture.packetBuffered && path.empty()) return fail("-U needs -w FILE (frame lines: -l)");
        return std::nullopt;
    }
    if (sendApp->parsed()) {
        command.kind = Command::Kind::Send;
        if (auto exit = FinishDevice(send.device, sendDevice)) return exit;
        if (auto exit = Take("--count", sendCount, [](const std::string& t) { return shared::ParseCount(t); }, send.count)) {
            return exit;
        }
        const auto rateOf = [](const std::string& t) { return shared::ParseRate(t, shared::kLowestRate, shared::kHighestRate); };
        if (auto exit = Take("--rate", sendRate, rateOf, send.rate)) return exit;
        if (auto exit = Take("--speed", sendSpeed, [](const std::string& t) { return shared::ParseRate(t, 0.001, 1e6); },
                             send.speed)) {
            return exit;
        }
        if ((!sendSpeed.empty() || send.flatOut) && send.readPath.empty()) return fail("--speed and --flat-out go with -r FILE");
        for (const auto& text : sendFrames) {
            auto frame = ParseHexFrame(text);
            if (!frame) return fail("--frame: not a frame of hex bytes: " + text);
            send.frames.push_back(std::move(*frame));
        }
        if (send.readPath.empty() && send.frames.empty()) return fail("send needs frames: -r FILE or --frame HEX");
        if (!send.readPath.empty() && !send.frames.empty()) return fail("send takes -r FILE or --frame, not both");
        return std::nullopt;
    }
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

// Parses into a temporary Command, so `options` is replaced only when the whole line was good and
// named no subcommand. A malformed subcommand line fails in the other overload first, with that
// overload's message.
std::optional<int> ParseCommandLine(int argc, char** argv, JobOptions& options) {
    Command command;
    if (auto exit = ParseCommandLine(argc, argv, command)) return exit;
    if (command.kind != Command::Kind::Job) return Fail("a subcommand is not the default job");
    options = std::move(command.job);
    return std::nullopt;
}

}  // namespace vesk::tools

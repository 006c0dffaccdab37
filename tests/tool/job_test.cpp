// The vesk command's job, run whole: every frame line it prints must be a frame the adapter carried
// and the driver's receive filter takes, in order, and the counters line must add up. What the
// adapter carries is computed here from the traffic mix with the same seed.
#include "vesk/job.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/traffic/traffic_mix.hpp"

namespace vesk::tool_test {
namespace {

using tools::JobOptions;
using tools::MacAddress;

// Tests the command by running it and by predicting it. RunAndRead calls RunJob with string
// streams and parses the printed text back into values, while Expect draws the same seeded traffic
// and applies its own model of the receive filter. ExpectMatches compares the two, so a test of an
// accepted job is mostly a JobOptions value handed to both sides. The refusal test needs no
// prediction and looks only at the exit status and the two streams.
struct FrameLine {
    std::uint64_t timeMicros = 0;
    std::string source;
    std::string destination;
    unsigned type = 0;
    std::size_t length = 0;
    bool operator==(const FrameLine&) const = default;
};

// GoogleTest prints a failed comparison with this. The type comes out in decimal, so 0x0806 on a
// job's line appears here as 2054.
std::ostream& operator<<(std::ostream& out, const FrameLine& line) {
    return out << line.timeMicros << "us " << line.source << " -> " << line.destination << " type " << line.type
               << " length " << line.length;
}

// The members stand in the order of the printed counters line, and RunAndRead fills them by
// position. They share one type, so a reordering would compile and silently swap values.
struct Counters {
    unsigned long long bytesSent = 0, sendsIssued = 0, sendsCompleted = 0, framesIndicated = 0, framesDropped = 0,
                       bytesReceived = 0, readsCompleted = 0;
    bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counters& c) {
    return out << "{" << c.bytesSent << ", " << c.sendsIssued << ", " << c.sendsCompleted << ", " << c.framesIndicated
               << ", " << c.framesDropped << ", " << c.bytesReceived << ", " << c.readsCompleted << "}";
}

// Reads six bytes from the pointer. The digits are lower case, as in the job's lines, because
// FrameLine compares addresses as text.
std::string Mac(const std::uint8_t* bytes) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

// What a job prints and returns.
struct JobRun {
    // A value that neither a finished job (0) nor a refused one (2) is expected to return.
    int exit = -1;
    std::string out;
    std::string err;
    std::vector<FrameLine> frames;
    // Stays empty if no line has the exact counters format, which ExpectMatches checks before
    // reading it.
    std::optional<Counters> counters;
    std::vector<std::string> sent;  // the "sent:" lines
};

// Sorts the output line by line. A line that fits none of the three forms is skipped, so a changed
// frame format shows up as missing frames, not as a parse error.
JobRun RunAndRead(const JobOptions& options) {
    JobRun run;
    std::ostringstream out, err;
    run.exit = tools::RunJob(options, out, err);
    run.out = out.str();
    run.err = err.str();
    // Leading blanks are allowed for aligned times, but the fraction must have six digits, the
    // address columns 17 characters and the type four hex digits.
    const std::regex frameLine(R"(^ *(\d+)\.(\d{6})  ([0-9a-f:]{17})  ([0-9a-f:]{17})  0x([0-9a-f]{4})  (\d+)$)");
    const std::regex countersLine(
        R"(^counters: BytesSent (\d+), SendsIssued (\d+), SendsCompleted (\d+), FramesIndicated (\d+), )"
        R"(FramesDropped (\d+), BytesReceived (\d+), ReadsCompleted (\d+)$)");
    std::istringstream lines(run.out);
    std::string line;
    // The matches point into line, so their text must be copied or converted before the next
    // getline overwrites it.
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, frameLine)) {
            // Six fraction digits are whole microseconds: 1.000250 becomes 1 * 1000000 + 250 =
            // 1000250.
            run.frames.push_back({std::stoull(m[1]) * 1000000 + std::stoull(m[2]), m[3], m[4],
                                  static_cast<unsigned>(std::stoul(m[5], nullptr, 16)), static_cast<std::size_t>(std::stoull(m[6]))});
        } else if (std::regex_match(line, m, countersLine)) {
            run.counters = Counters{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]),
                                    std::stoull(m[5]), std::stoull(m[6]), std::stoull(m[7])};
        } else if (line.rfind("sent: ", 0) == 0) {
            // Kept whole, so that a test can compare the length and the status together.
            run.sent.push_back(line);
        }
    }
    return run;
}

// The frames the job must print: the seeded mix as the adapter carries it, through the driver's
// filter (accept-all, or the handle's station as destination or source, broadcast, or the
// 01-00-0E group), each read holding at most readSize bytes. The binding's NDIS filter is
// promiscuous, and reads are always parked, so nothing else is lost.
struct Expected {
    std::vector<FrameLine> frames;
    Counters counters;
    // Counts each generated frame before the filter is applied, so a test can work out how many
    // frames a setting should add or remove.
    unsigned byKind[static_cast<std::size_t>(adapters::FrameKind::Count)] = {};
};

// Reads, processors and the NT version are not consulted, because they must not change what is
// printed. The packet filter is not consulted either, so the prediction holds only for jobs that
// keep the promiscuous default.
Expected Expect(const JobOptions& options) {
    Expected expected;
    adapters::TrafficOptions traffic;
    traffic.seed = options.seed;
    // The traffic is built around the adapter's station even when the handle is given another one;
    // only the filter below uses the handle's.
    traffic.station = tools::kAdapterStation;
    adapters::TrafficMix mix(traffic);
    const MacAddress station = options.station.value_or(tools::kAdapterStation);
    std::vector<std::uint8_t> frame(adapters::TrafficMix::kMaxFrame);
    for (unsigned n = 0; n < options.frames; ++n) {
        // Each call refills the same buffer, so whatever is kept from a frame is copied out before
        // the next round.
        const adapters::FrameInfo info = mix.Next(frame);
        ++expected.byKind[static_cast<std::size_t>(info.kind)];
        const std::uint8_t* destination = frame.data();
        const std::uint8_t* source = frame.data() + 6;
        const bool toStation = std::equal(station.begin(), station.end(), destination);
        const bool fromStation = std::equal(station.begin(), station.end(), source);
        const bool broadcast = std::all_of(destination, destination + 6, [](std::uint8_t b) { return b == 0xFF; });
        const bool group = destination[0] == 0x01 && destination[1] == 0x00 && destination[2] == 0x0E;
        if (!(options.acceptAll || toStation || fromStation || broadcast || group)) continue;
        // A short read cuts the frame, and both the printed length and BytesReceived use the cut
        // size: 300 bytes read with a size of 100 count as 100.
        const std::size_t received = std::min<std::size_t>(info.length, options.readSize);
        // The type is bytes 12 and 13, high byte first: 0x08 and 0x06 give 0x0806.
        expected.frames.push_back({info.timeMicros, Mac(source), Mac(destination),
                                   static_cast<unsigned>(frame[12] << 8 | frame[13]), received});
        expected.counters.bytesReceived += received;
        ++expected.counters.readsCompleted;
    }
    // The driver counts a frame as indicated before it looks at the addresses, so frames the
    // filter refuses are included.
    expected.counters.framesIndicated = options.frames;
    for (const auto& sent : options.sends) {
        // The driver refuses a frame without a header or longer than the adapter's 1514 bytes.
        if (sent.size() < 14 || sent.size() > 1514) continue;
        expected.counters.bytesSent += sent.size();
        ++expected.counters.sendsIssued;
        ++expected.counters.sendsCompleted;
    }
    return expected;
}

// The assertions stop only this function; the calling test carries on after a mismatch.
void ExpectMatches(const JobRun& run, const Expected& expected) {
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The loop below indexes both lists by one counter, so their sizes must agree first.
    ASSERT_EQ(run.frames.size(), expected.frames.size()) << run.out;
    for (std::size_t i = 0; i < run.frames.size(); ++i) EXPECT_EQ(run.frames[i], expected.frames[i]) << "line " << i;
    ASSERT_TRUE(run.counters.has_value()) << run.out;
    EXPECT_EQ(*run.counters, expected.counters);
}

// The seed is fixed so that runs repeat. A new one must still give frames of the three kinds that
// the accept-all test asserts.
JobOptions Base() {
    JobOptions options;
    options.seed = 20240611;
    options.frames = 120;
    return options;
}

TEST(Job, PrintsEveryFrameTheFilterTakesAndCountersThatAddUp) {
    struct Row {
        const char* name;
        JobOptions options;
    };
    std::vector<Row> rows;
    rows.push_back({"defaults", Base()});
    {
        JobOptions options = Base();
        options.readSize = 100;
        // Even with a single read the prediction has no dropped frames, so the job must have it
        // parked again before the next frame arrives.
        options.reads = 1;
        options.processors = 4;
        rows.push_back({"one short read on four processors: frames cut to 100 bytes", options});
    }
    {
        JobOptions options = Base();
        options.seed = 3;
        options.processors = 1;
        options.ntMajor = 4;
        options.ntMinor = 0;
        rows.push_back({"another seed, one processor, NT 4.0", options});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectMatches(RunAndRead(row.options), Expect(row.options));
    }
}

TEST(Job, AcceptAllAndAnotherStationChangeWhatIsPrinted) {
    const JobOptions base = Base();
    const Expected expectedBase = Expect(base);
    // The seed's traffic has frames to and from the adapter's station and unicast frames for
    // others, which the two settings below decide about.
    ASSERT_GT(expectedBase.byKind[static_cast<std::size_t>(adapters::FrameKind::ToStation)], 0u);
    ASSERT_GT(expectedBase.byKind[static_cast<std::size_t>(adapters::FrameKind::FromStation)], 0u);
    ASSERT_GT(expectedBase.byKind[static_cast<std::size_t>(adapters::FrameKind::OtherUnicast)], 0u);
    const JobRun baseRun = RunAndRead(base);
    ExpectMatches(baseRun, expectedBase);

    JobOptions acceptAll = base;
    acceptAll.acceptAll = true;
    const JobRun acceptAllRun = RunAndRead(acceptAll);
    ExpectMatches(acceptAllRun, Expect(acceptAll));
    // With accept-all no frame is held back, so the count is the full 120.
    EXPECT_EQ(acceptAllRun.frames.size(), base.frames);

    JobOptions elsewhere = base;
    elsewhere.station = MacAddress{0x02, 0x00, 0x5E, 0x10, 0x00, 0x99};
    const JobRun elsewhereRun = RunAndRead(elsewhere);
    ExpectMatches(elsewhereRun, Expect(elsewhere));
    // Broadcast and group frames still pass, so only the two station kinds vanish: 80 printed with
    // 20 to and 15 from the station would leave 45. This relies on no FromStation frame having a
    // broadcast or group destination.
    EXPECT_EQ(elsewhereRun.frames.size(),
              baseRun.frames.size() - expectedBase.byKind[static_cast<std::size_t>(adapters::FrameKind::ToStation)] -
                  expectedBase.byKind[static_cast<std::size_t>(adapters::FrameKind::FromStation)]);
}

TEST(Job, SendsTheFramesGivenAndCountsThem) {
    JobOptions options = Base();
    options.frames = 10;
    options.sends.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x5E, 0x10, 0x00, 0x01, 0x08, 0x06});
    options.sends.push_back(std::vector<std::uint8_t>(60, 0x42));
    options.sends.push_back(std::vector<std::uint8_t>(1515, 0x43));  // longer than the adapter carries: refused
    const JobRun run = RunAndRead(options);
    ExpectMatches(run, Expect(options));
    EXPECT_EQ(run.sent, (std::vector<std::string>{"sent: 14 bytes, status 0x00000000", "sent: 60 bytes, status 0x00000000",
                                                  "sent: 1515 bytes, status 0xC0000001"}));
}

#if defined(VESK_DRIVER_IMAGE_FILE)
TEST(Job, TheBuiltImagePrintsWhatTheLinkedDriverPrints) {
    JobOptions options = Base();
    options.driverImage = VESK_DRIVER_IMAGE_FILE;
    const JobRun run = RunAndRead(options);
    EXPECT_NE(run.out.find("driver: the image " + options.driverImage), std::string::npos) << run.out;
    ExpectMatches(run, Expect(Base()));
}
#endif

TEST(Job, AnImageThatCannotBeLoadedIsRefusedBeforeTheMachineStarts) {
    JobOptions options = Base();
    options.driverImage = "/nonexistent/vesk.sys";
    const JobRun run = RunAndRead(options);
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("/nonexistent/vesk.sys"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(Job, RefusesOptionsItCannotRunWith) {
    struct Row {
        const char* name;
        JobOptions options;
        const char* says;
    };
    std::vector<Row> rows;
    // Set back to Base() before each further row, so that a row has just one bad setting and the
    // message must name that one.
    JobOptions options = Base();
    options.reads = 256;
    rows.push_back({"more reads than the handle has packets", options, "--reads"});
    options = Base();
    options.readSize = 13;
    rows.push_back({"a read shorter than the header", options, "--read-size"});
    options = Base();
    // The lowest bit of the first byte marks a group address, and 0x01 has it set.
    options.station = MacAddress{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    rows.push_back({"a group address as the station", options, "--station"});
    options = Base();
    options.sends.push_back({});
    rows.push_back({"an empty frame to send", options, "--send"});
    options = Base();
    options.processors = 0;
    rows.push_back({"no processors", options, "--processors"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JobRun run = RunAndRead(row.options);
        EXPECT_EQ(run.exit, 2);
        EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        // The refusal must come before anything is printed, not after part of a job.
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace vesk::tool_test

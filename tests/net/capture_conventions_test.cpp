// vesk capture and vesk send as a tcpdump user runs them: the files they are given are never
// destroyed, numbers are taken strictly, a bad record is named, the snapshot length cuts records
// but never their length, and Ctrl-C twice ends the process at once. No device of the host is
// touched: the inputs are files and the simulated traffic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "net_support.hpp"
#include "shared/pcap_records.hpp"

namespace vesk::net_test {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Spill(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

RecordedFrame FrameOf(std::size_t length, std::uint8_t seed, std::int64_t nanoseconds) {
    Bytes frame(length);
    for (std::size_t k = 0; k < length; ++k) frame[k] = static_cast<std::uint8_t>(seed + k * 3);
    frame[0] = 0x02;  // unicast, taken with --accept-all
    return {frame, nanoseconds};
}

// Every record of a pcap file, lengths included, read by the shared reader.
struct Record {
    std::uint32_t caplen;
    std::uint32_t len;
    Bytes bytes;
    shared::Timestamp at;
};
class FileSource final : public shared::ByteSource {
public:
    explicit FileSource(const std::string& path) : bytes_(Slurp(path)) {}
    std::ptrdiff_t Get(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min(into.size(), bytes_.size() - at_);
        std::memcpy(into.data(), bytes_.data() + at_, n);
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};
std::optional<std::vector<Record>> Records(const std::string& path) {
    FileSource source(path);
    shared::PcapReader reader(source);
    if (!reader.Open()) return std::nullopt;
    std::vector<Record> records;
    shared::PcapRecord record;
    for (;;) {
        const auto outcome = reader.Next(record);
        if (outcome == shared::PcapReader::Outcome::End) return records;
        if (outcome != shared::PcapReader::Outcome::Record) return std::nullopt;
        records.push_back({record.caplen, record.len, Bytes(record.bytes.begin(), record.bytes.end()), record.at});
    }
}

TEST(CaptureFiles, TheOutputIsNeverDestroyedForABadOrTheSameInput) {
    TempDir dir;
    const std::string keep = dir.Path("keep.pcap");
    const std::string input = dir.Path("in.pcap");
    ASSERT_TRUE(WritePcap(input, {FrameOf(100, 1, 0), FrameOf(200, 2, 1000)}));
    const std::string original = Slurp(input);
    ASSERT_EQ(::symlink(input.c_str(), dir.Path("link.pcap").c_str()), 0);
    ASSERT_EQ(::link(input.c_str(), dir.Path("hard.pcap").c_str()), 0);
    struct Row {
        const char* name;
        std::string read;   // -r
        std::string write;  // -w, holding `original` before the run
        int exit;
        const char* message;
    };
    const Row rows[] = {
        {"a missing input", dir.Path("missing.pcap"), keep, 1, "No such file or directory"},
        {"the input itself", input, input, 2, "is the file -r reads"},
        {"the input by another path", dir.Path("./in.pcap"), input, 2, "is the file -r reads"},
        {"the input through a symbolic link", input, dir.Path("link.pcap"), 2, "is the file -r reads"},
        {"the input through a hard link", dir.Path("hard.pcap"), input, 2, "is the file -r reads"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Spill(keep, original);
        const VeskRun run = RunVesk("", {"capture", "-r", row.read, "--flat-out", "--accept-all", "-w", row.write});
        EXPECT_EQ(run.exit, row.exit) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        EXPECT_TRUE(Slurp(row.write) == original) << "the file -w names is as it was";
        EXPECT_TRUE(Slurp(input) == original) << "the input is as it was";
    }
}

TEST(CaptureNumbers, NegativeOverflowingAndNonFiniteValuesAreRefused) {
    struct Row {
        std::vector<std::string> arguments;
        const char* message;  // names the option
    };
    // Each was taken before: -1 and 2^64 as "unlimited", nan and 1e-300 as flat out.
    const Row rows[] = {
        {{"capture", "-c", "-1"}, "-c"},
        {{"capture", "-c", "18446744073709551616"}, "-c"},
        {{"capture", "-c", "5x"}, "-c"},
        {{"capture", "-s", "-1"}, "-s"},
        {{"capture", "-s", "262145"}, "-s"},
        {{"send", "--frame", "ffffffffffff0200000000010800", "--count", "-1"}, "--count"},
        {{"send", "--frame", "ffffffffffff0200000000010800", "--count", "18446744073709551616"}, "--count"},
        {{"send", "--frame", "ffffffffffff0200000000010800", "--rate", "nan"}, "--rate"},
        {{"send", "--frame", "ffffffffffff0200000000010800", "--rate", "1e-300"}, "--rate"},
        {{"send", "--frame", "ffffffffffff0200000000010800", "--rate", "inf"}, "--rate"},
        {{"capture", "-r", "x.pcap", "--speed", "nan"}, "--speed"},
    };
    for (const Row& row : rows) {
        std::string name;
        for (const auto& word : row.arguments) name += word + " ";
        SCOPED_TRACE(name);
        const VeskRun run = RunVesk("", row.arguments, 20s);
        EXPECT_EQ(run.exit, 2) << run.err;
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    }
}

// A pcap whose second record says it holds 100 bytes of a 60-byte frame.
std::string FileWithABadRecord() {
    std::string file;
    const auto word = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) file.push_back(static_cast<char>(v >> (8 * k)));
    };
    word(0xA1B23C4D);
    file += std::string("\x02\x00\x04\x00", 4);
    word(0);
    word(0);
    word(65535);
    word(1);
    const std::pair<std::uint32_t, std::uint32_t> lengths[] = {{60, 60}, {100, 60}, {70, 70}};
    for (std::size_t i = 0; i < 3; ++i) {
        word(1'700'000'000 + static_cast<std::uint32_t>(i));
        word(0);
        word(lengths[i].first);
        word(lengths[i].second);
        const RecordedFrame frame = FrameOf(lengths[i].first, static_cast<std::uint8_t>(i), 0);
        file.append(frame.bytes.begin(), frame.bytes.end());
    }
    return file;
}

TEST(CaptureFiles, ARecordLongerThanItsFrameIsNamedAndTheRestTaken) {
    TempDir dir;
    const std::string input = dir.Path("bad-record.pcap");
    Spill(input, FileWithABadRecord());
    const VeskRun capture =
        RunVesk("", {"capture", "-r", input, "--flat-out", "--accept-all", "-w", dir.Path("out.pcap")});
    EXPECT_EQ(capture.exit, 0) << capture.err;
    EXPECT_NE(capture.err.find("record 2: invalid header: len 60 < caplen 100"), std::string::npos) << capture.err;
    const auto records = Records(dir.Path("out.pcap"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u) << capture.err;
    EXPECT_EQ((*records)[0].len, 60u);
    EXPECT_EQ((*records)[1].len, 70u);

    const VeskRun send = RunVesk("", {"send", "-r", input, "--flat-out"});
    EXPECT_EQ(send.exit, 0) << send.err;
    EXPECT_NE(send.err.find("record 2: invalid header: len 60 < caplen 100"), std::string::npos) << send.err;
    EXPECT_NE(send.err.find("2 frames sent"), std::string::npos) << send.err;
}

TEST(CaptureFiles, ACaptureFromAFileKeepsEachRecordsOwnTimeAndLength) {
    // Frames to the file adapter's station and to everyone, which the driver takes, between
    // frames to another station, which its address filter refuses; a time out of order; a record
    // cut in the file (60 of 1000 bytes); a frame with the same bytes as one before it.
    constexpr std::array<std::uint8_t, 6> kStation{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    constexpr std::array<std::uint8_t, 6> kOther{0x02, 0x00, 0x5E, 0x77, 0x00, 0x99};
    constexpr std::array<std::uint8_t, 6> kEveryone{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto frame = [](const std::array<std::uint8_t, 6>& to, std::size_t length, std::uint8_t seed) {
        Bytes bytes = FrameOf(length, seed, 0).bytes;
        std::copy(to.begin(), to.end(), bytes.begin());
        return bytes;
    };
    struct InFile {
        Bytes bytes;
        shared::Timestamp at;
        std::uint32_t len;
        bool taken;  // by the driver's address filter
    };
    const Bytes first = frame(kStation, 100, 1);
    const Bytes refused = frame(kOther, 100, 2);
    const std::vector<InFile> records = {
        {first, {1'700'000'000, 1'000}, 100, true},
        {refused, {1'700'000'002, 0}, 100, false},
        {frame(kEveryone, 200, 3), {1'600'000'000, 500'000'000}, 200, true},
        {refused, {1'700'000'003, 0}, 100, false},
        {frame(kStation, 60, 4), {1'700'000'005, 123'456'789}, 1000, true},
        {first, {1'700'000'009, 7}, 100, true},
    };
    TempDir dir;
    const std::string input = dir.Path("times.pcap");
    {
        std::string file;
        const auto header = shared::PcapFileHeader(65535);
        file.append(header.begin(), header.end());
        for (const InFile& r : records) {
            const auto record = shared::PcapRecordHeader(r.at, static_cast<std::uint32_t>(r.bytes.size()), r.len);
            file.append(record.begin(), record.end());
            file.append(r.bytes.begin(), r.bytes.end());
        }
        Spill(input, file);
    }
    struct Row {
        const char* name;
        std::vector<std::string> pace;
    };
    const Row rows[] = {{"flat out", {"--flat-out"}}, {"at a million times the file's pace", {"--speed", "1000000"}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir.Path("kept.pcap");
        std::vector<std::string> arguments{"capture", "-r", input, "-w", output};
        arguments.insert(arguments.end(), row.pace.begin(), row.pace.end());
        const VeskRun run = RunVesk("", arguments);
        ASSERT_EQ(run.exit, 0) << run.err;
        EXPECT_NE(run.err.find("2 frames refused by the driver's address filter"), std::string::npos) << run.err;
        const auto written = Records(output);
        ASSERT_TRUE(written.has_value());
        std::size_t w = 0;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (!records[i].taken) continue;
            ASSERT_LT(w, written->size()) << run.err;
            const Record& got = (*written)[w++];
            EXPECT_EQ(Hex(got.bytes), Hex(records[i].bytes)) << "record " << i + 1;
            EXPECT_EQ(got.len, records[i].len) << "record " << i + 1;
            EXPECT_EQ(got.at.seconds, records[i].at.seconds) << "record " << i + 1;
            EXPECT_EQ(got.at.nanoseconds, records[i].at.nanoseconds) << "record " << i + 1;
        }
        EXPECT_EQ(w, written->size());
    }
    // Frame lines show the same times (-tt: seconds since 1970).
    const VeskRun lines = RunVesk("", {"capture", "-r", input, "--flat-out", "-tt"});
    ASSERT_EQ(lines.exit, 0) << lines.err;
    EXPECT_EQ(lines.out.find("1700000000.000001  "), 0u) << lines.out;
    for (const char* time : {"\n1600000000.500000  ", "\n1700000005.123456  ", "\n1700000009.000000  "}) {
        EXPECT_NE(lines.out.find(time), std::string::npos) << time << " in:\n" << lines.out;
    }
    EXPECT_NE(lines.out.find("  1000\n"), std::string::npos) << "the cut record's length: " << lines.out;
}

TEST(CaptureFiles, TheSnapshotLengthCutsRecordsButNeverTheirLength) {
    TempDir dir;
    const std::string input = dir.Path("long.pcap");
    ASSERT_TRUE(WritePcap(input, {FrameOf(1042, 1, 0), FrameOf(40, 2, 1000), FrameOf(1514, 3, 2000)}));
    struct Row {
        const char* name;
        std::vector<std::string> snapshot;
        std::uint32_t expectedSnapshot;  // in the file header; 0: not checked
        std::vector<std::uint32_t> caplens;
    };
    const Row rows[] = {
        {"-s 60", {"-s", "60"}, 60, {60, 40, 60}},
        {"the default: whole frames", {}, 0, {1042, 40, 1514}},
        {"-s 0: whole frames", {"-s", "0"}, 0, {1042, 40, 1514}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string output = dir.Path("cut.pcap");
        std::vector<std::string> arguments{"capture", "-r", input, "--flat-out", "--accept-all", "-w", output};
        arguments.insert(arguments.end(), row.snapshot.begin(), row.snapshot.end());
        const VeskRun run = RunVesk("", arguments);
        ASSERT_EQ(run.exit, 0) << run.err;
        const auto records = Records(output);
        ASSERT_TRUE(records.has_value());
        ASSERT_EQ(records->size(), 3u);
        const std::uint32_t lengths[] = {1042, 40, 1514};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*records)[i].len, lengths[i]) << "record " << i + 1;
            EXPECT_EQ((*records)[i].caplen, row.caplens[i]) << "record " << i + 1;
        }
        if (row.expectedSnapshot != 0) {
            const std::string header = Slurp(output).substr(16, 4);
            EXPECT_EQ(static_cast<std::uint8_t>(header[0]) | static_cast<std::uint8_t>(header[1]) << 8,
                      static_cast<int>(row.expectedSnapshot));
        }
    }
}

TEST(CaptureStop, ASecondCtrlCEndsTheProcessAtOnce) {
    TempDir dir;
    // A pipe nobody drains: once it is full the capture's writes wait for ever, and so does the
    // stop the first Ctrl-C asks for.
    const std::string fifo = dir.Path("stuck");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    VeskProcess capture("", {"capture", "--frames", "100000000", "--accept-all", "-w", fifo});
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((::ioctl(reader, FIONREAD, &queued) != 0 || queued < capacity) && std::chrono::steady_clock::now() < deadline) {
        (void)capture.WaitForLine("no such line", 10ms);  // pumps standard error while the pipe fills
    }
    ASSERT_EQ(queued, capacity) << "the pipe filled: " << capture.Stderr();
    capture.Interrupt();
    // The first is taken (and cannot end a capture whose writes wait); only then the second, which
    // would otherwise merge with the first while it is pending.
    ASSERT_TRUE(capture.WaitForLine("Ctrl-C again", 20s)) << capture.Stderr();
    capture.Interrupt();
    const auto exit = capture.Wait(10s);
    ::close(reader);
    ASSERT_TRUE(exit.has_value()) << "the second Ctrl-C did not end the process: " << capture.Stderr();
    EXPECT_EQ(*exit, 128 + SIGINT);
}

}  // namespace
}  // namespace vesk::net_test

namespace vesk::net_test {
namespace {

std::string Tool() { return VESK_TOOL; }

TEST(CapturePipes, PcapOnStandardOutputReadsBackThroughTsharkAndTcpdump) {
    TempDir dir;
    const std::string input = dir.Path("in.pcap");
    std::vector<RecordedFrame> frames;
    for (std::size_t i = 0; i < 20; ++i) frames.push_back(FrameOf(60 + i * 50, static_cast<std::uint8_t>(i), 0));
    ASSERT_TRUE(WritePcap(input, frames));
    struct Row {
        const char* name;
        std::string command;  // prints one line per frame on standard output
    };
    const Row rows[] = {
        {"-w - into tshark -r -",
         Tool() + " capture -r " + input + " --flat-out --accept-all -w - | tshark -r - -T fields -e frame.len 2>/dev/null"},
        {"-U -w - into tcpdump -r -",
         Tool() + " capture -r " + input + " --flat-out --accept-all -U -w - | tcpdump -r - -n -e 2>/dev/null | grep -o "
                  "'^[0-9].*length [0-9]*' | sed 's/.*length //'"},
        {"-r - from a pipe, lines",
         "cat " + input + " | " + Tool() + " capture -r - --flat-out --accept-all -q | sed 's/.*length //'"},
    };
    std::string lengths;
    for (const auto& frame : frames) lengths += std::to_string(frame.bytes.size()) + "\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Through bash for pipefail: a failing stage fails the whole. The command's standard error
        // is the test's pipe, or a terminal as a person's would be.
        const std::string script = dir.Path("pipeline.sh");
        Spill(script, "set -o pipefail\n" + row.command + "\n");
        const VeskRun run = RunShellScript({script});
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(run.out, lengths) << run.err;
        EXPECT_NE(run.err.find("20 frames captured"), std::string::npos) << run.err;
    }
}

TEST(CapturePipes, AReaderThatGoesAwayEndsTheCaptureWithTheSummary) {
    TempDir dir;
    // The simulated traffic, far more than `head -1` takes; the line it takes is a frame line.
    const std::string script = dir.Path("head.sh");
    Spill(script, Tool() + " capture --frames 100000000 --accept-all | head -1; echo \"exit ${PIPESTATUS[0]}\"\n");
    const VeskRun run = RunShellScript({script});
    const std::string& output = run.out;
    EXPECT_NE(output.find("  0x"), std::string::npos) << output;
    EXPECT_EQ(output.substr(output.find('\n') + 1), "exit 0\n") << output << run.err;
    const std::string& err = run.err;
    EXPECT_NE(err.find("stopped: the output was closed"), std::string::npos) << err;
    EXPECT_NE(err.find("packets captured"), std::string::npos) << err;
}

}  // namespace
}  // namespace vesk::net_test

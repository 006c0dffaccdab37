// pcap files written record by record and read back: by tcpdump and tshark byte for byte, frames
// and timestamps; and by our reader, which names a bad record and goes on as tcpdump does.
#include "shared/pcap_records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::shared {
namespace {

using Bytes = std::vector<std::uint8_t>;

class BufferSink final : public ByteSink {
public:
    bool Put(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    Bytes bytes_;
};

// Hands out its bytes at most `chunk` at a time, as a pipe may.
class BufferSource final : public ByteSource {
public:
    explicit BufferSource(Bytes bytes, std::size_t chunk = 7) : bytes_(std::move(bytes)), chunk_(chunk) {}
    std::ptrdiff_t Get(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min({into.size(), chunk_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    Bytes bytes_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

struct Frame {
    Bytes bytes;
    std::size_t length;  // on the wire
    Timestamp at;
};

std::vector<Frame> KnownFrames() {
    std::vector<Frame> frames;
    const std::size_t lengths[] = {60, 1042, 1514, 14, 300};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        Bytes frame(lengths[i]);
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
        // Seconds past 2^31 (read unsigned), nanoseconds that need nine digits.
        frames.push_back({frame, frame.size(), {2'200'000'000 + static_cast<std::int64_t>(i), 123'456'789u + static_cast<std::uint32_t>(i)}});
    }
    return frames;
}

Bytes Written(const std::vector<Frame>& frames, std::uint32_t snapshot) {
    BufferSink sink;
    PcapWriter writer(sink, snapshot);
    EXPECT_TRUE(writer.Begin());
    for (const Frame& frame : frames) EXPECT_TRUE(writer.Write(frame.bytes, frame.length, frame.at));
    return sink.bytes_;
}

class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/vesk-shared-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Scratch() { (void)std::system(("rm -rf " + dir_).c_str()); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

void Save(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Output(const std::string& command) {
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
        ::pclose(pipe);
    }
    return text;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

TEST(PcapRecords, TcpdumpAndTsharkReadBackEveryByteAndTimestamp) {
    Scratch scratch;
    const std::vector<Frame> frames = KnownFrames();
    // Snapshot 1100: the 1514-byte frame is kept as 1100 bytes with len 1514.
    const std::string path = scratch.Path("shared.pcap");
    const Bytes file = Written(frames, 1100);
    Save(path, file);

    // tcpdump copies what it reads, with nanosecond timestamps: the same file, byte for byte.
    const std::string copy = scratch.Path("tcpdump-copy.pcap");
    ASSERT_EQ(std::system(("tcpdump -r " + path + " --time-stamp-precision=nano -w " + copy + " 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(Load(copy) == file) << "tcpdump's copy differs";

    // tshark, independently: each frame's time and lengths, then each frame's bytes as its hex dump.
    std::string expected;
    std::vector<std::string> expectedBytes;
    for (const Frame& frame : frames) {
        char line[64];
        const std::size_t kept = std::min<std::size_t>(frame.bytes.size(), 1100);
        std::snprintf(line, sizeof line, "%lld.%09u\t%zu\t%zu\n", static_cast<long long>(frame.at.seconds),
                      frame.at.nanoseconds, frame.length, kept);
        expected += line;
        expectedBytes.push_back(Hex(std::span(frame.bytes).first(kept)));
    }
    EXPECT_EQ(Output("tshark -r " + path + " -T fields -e frame.time_epoch -e frame.len -e frame.cap_len 2>/dev/null"),
              expected);
    // "0000  ff ff ff ...   ascii" lines, a blank line after each frame.
    std::vector<std::string> dumped(1);
    std::istringstream dump(Output("tshark -r " + path + " -x 2>/dev/null"));
    for (std::string line; std::getline(dump, line);) {
        if (line.empty()) {
            dumped.emplace_back();
            continue;
        }
        for (std::size_t k = 6; k + 2 <= line.size() && k < 6 + 16 * 3 && line[k] != ' '; k += 3) {
            dumped.back() += line.substr(k, 2);
        }
    }
    while (!dumped.empty() && dumped.back().empty()) dumped.pop_back();
    ASSERT_EQ(dumped.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(dumped[i] == expectedBytes[i]) << "frame " << i + 1;
}

TEST(PcapRecords, OurReaderGivesBackWhatTheWriterWrote) {
    const std::vector<Frame> frames = KnownFrames();
    BufferSource source(Written(frames, 65535));
    PcapReader reader(source);
    ASSERT_TRUE(reader.Open()) << reader.Problem();
    EXPECT_EQ(reader.SnapshotLength(), 65535u);
    EXPECT_EQ(reader.LinkType(), kLinkTypeEthernet);
    EXPECT_TRUE(reader.Nanoseconds());
    PcapRecord record;
    for (const Frame& frame : frames) {
        ASSERT_EQ(reader.Next(record), PcapReader::Outcome::Record) << reader.Problem();
        EXPECT_TRUE(std::equal(record.bytes.begin(), record.bytes.end(), frame.bytes.begin(), frame.bytes.end()));
        EXPECT_EQ(record.len, frame.length);
        EXPECT_EQ(record.at.seconds, frame.at.seconds);
        EXPECT_EQ(record.at.nanoseconds, frame.at.nanoseconds);
    }
    EXPECT_EQ(reader.Next(record), PcapReader::Outcome::End);
}

// A record header as another writer would put it: little- or big-endian, micro- or nanoseconds.
Bytes Header(std::uint32_t magic, bool big, std::uint32_t snaplen) {
    Bytes bytes(24);
    auto put = [&](std::size_t at, std::uint32_t value, int width) {
        for (int k = 0; k < width; ++k) {
            const int shift = big ? 8 * (width - 1 - k) : 8 * k;
            bytes[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> shift);
        }
    };
    put(0, magic, 4);
    put(4, 2, 2);
    put(6, 4, 2);
    put(16, snaplen, 4);
    put(20, 1, 4);
    return bytes;
}

void Record(Bytes& file, bool big, std::uint32_t seconds, std::uint32_t fraction, std::uint32_t caplen, std::uint32_t len,
            bool withBytes = true) {
    for (const std::uint32_t value : {seconds, fraction, caplen, len}) {
        for (int k = 0; k < 4; ++k) file.push_back(static_cast<std::uint8_t>(value >> (big ? 8 * (3 - k) : 8 * k)));
    }
    for (std::uint32_t k = 0; withBytes && k < caplen; ++k) file.push_back(static_cast<std::uint8_t>(k));
}

TEST(PcapRecords, ARecordLongerThanItsFrameIsNamedAndSkippedAndTheRestRead) {
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian, microseconds" : "little-endian, microseconds");
        Bytes file = Header(0xA1B2C3D4, big, 65535);
        Record(file, big, 10, 500'000, 60, 60);
        Record(file, big, 11, 0, 100, 60);  // caplen 100 > len 60: tcpdump prints "[Invalid header: len(60) < caplen(100)]"
        Record(file, big, 12, 250, 70, 1000);
        BufferSource source(file);
        PcapReader reader(source);
        ASSERT_TRUE(reader.Open()) << reader.Problem();
        EXPECT_FALSE(reader.Nanoseconds());
        PcapRecord record;
        ASSERT_EQ(reader.Next(record), PcapReader::Outcome::Record);
        EXPECT_EQ(record.at.nanoseconds, 500'000'000u);
        ASSERT_EQ(reader.Next(record), PcapReader::Outcome::Skipped);
        EXPECT_EQ(reader.Problem(), "record 2: invalid header: len 60 < caplen 100; skipped");
        ASSERT_EQ(reader.Next(record), PcapReader::Outcome::Record) << reader.Problem();
        EXPECT_EQ(record.number, 3u);
        EXPECT_EQ(record.caplen, 70u);
        EXPECT_EQ(record.len, 1000u);
        EXPECT_EQ(record.at.seconds, 12);
        EXPECT_EQ(record.at.nanoseconds, 250'000u);
        EXPECT_EQ(reader.Next(record), PcapReader::Outcome::End);
    }
}

TEST(PcapRecords, InputsThatCannotBeReadOnSayWhyAndWhere) {
    Bytes good = Header(0xA1B23C4D, false, 65535);
    Record(good, false, 1, 2, 40, 40);
    Record(good, false, 1, 3, 40, 40);
    Bytes huge = Header(0xA1B23C4D, false, 65535);
    Record(huge, false, 1, 2, kLongestPcapRecord + 1, kLongestPcapRecord + 1, false);
    struct Row {
        const char* name;
        Bytes file;
        const char* problem;  // from Open when no record is expected, else from the Next that fails
        int records;          // whole records before the failure; -1: Open fails
    };
    const Row rows[] = {
        {"empty", {}, "empty, not a pcap file", -1},
        {"a cut file header", Bytes(good.begin(), good.begin() + 10), "truncated in the file header (10 of 24 bytes)", -1},
        {"no magic", Bytes(24, 'x'), "not a pcap file", -1},
        {"cut in the second record's header", Bytes(good.begin(), good.begin() + 24 + 56 + 5),
         "after record 1: truncated in a record header (5 of 16 bytes)", 1},
        {"cut in the second record's bytes", Bytes(good.begin(), good.end() - 1),
         "record 2: truncated in its bytes (39 of 40 bytes)", 1},
        {"a caplen past any snapshot", huge, "record 1: caplen 262145 is larger than 262144", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BufferSource source(row.file);
        PcapReader reader(source);
        if (row.records < 0) {
            EXPECT_FALSE(reader.Open());
            EXPECT_NE(reader.Problem().find(row.problem), std::string::npos) << reader.Problem();
            continue;
        }
        ASSERT_TRUE(reader.Open()) << reader.Problem();
        PcapRecord record;
        for (int k = 0; k < row.records; ++k) ASSERT_EQ(reader.Next(record), PcapReader::Outcome::Record);
        EXPECT_EQ(reader.Next(record), PcapReader::Outcome::Failed);
        EXPECT_NE(reader.Problem().find(row.problem), std::string::npos) << reader.Problem();
    }
}

}  // namespace
}  // namespace vesk::shared

// Shared by the Linux vesk tool and the Win32 client: classic pcap files, written and read record
// by record. Written files are little-endian with nanosecond timestamps (magic 0xA1B23C4D), link
// type 1 (Ethernet), the snapshot length in the file header and caplen = min(len, snaplen) in each
// record. Read files may be either byte order, microsecond or nanosecond.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::shared {

inline constexpr std::size_t kPcapFileHeaderSize = 24;
inline constexpr std::size_t kPcapRecordHeaderSize = 16;
inline constexpr std::uint32_t kLinkTypeEthernet = 1;
// The longest record the reader takes: libpcap's largest snapshot length.
inline constexpr std::uint32_t kLongestPcapRecord = 262144;

struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
};

// Where a writer's bytes go (a file, standard output, a buffer). False when they could not be
// written; the sink keeps the reason.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool Put(std::span<const std::uint8_t> bytes) = 0;
};

// Where a reader's bytes come from. Returns the bytes read into `into` (perhaps fewer than asked
// for; 0 at the end of the input), or -1 on a read error (the source keeps the reason).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::ptrdiff_t Get(std::span<std::uint8_t> into) = 0;
};

std::array<std::uint8_t, kPcapFileHeaderSize> PcapFileHeader(std::uint32_t snapshotLength,
                                                             std::uint32_t linkType = kLinkTypeEthernet);
std::array<std::uint8_t, kPcapRecordHeaderSize> PcapRecordHeader(Timestamp at, std::uint32_t caplen,
                                                                 std::uint32_t len);

// Writes a pcap file to a sink: the file header at once, then one record per Write.
class PcapWriter {
public:
    // `snapshotLength`: the most bytes of a frame a record keeps, 1 to kLongestPcapRecord.
    PcapWriter(ByteSink& sink, std::uint32_t snapshotLength);
    // Puts the file header; false when the sink refused it.
    bool Begin();
    // One record: the first min(frame.size(), snapshot) bytes of `frame`, whose length on the wire
    // is `length` (taken as frame.size() when smaller). False when the sink refused it.
    bool Write(std::span<const std::uint8_t> frame, std::size_t length, Timestamp at);
    std::uint32_t SnapshotLength() const noexcept { return snapshot_; }

private:
    ByteSink& sink_;
    std::uint32_t snapshot_;
};

struct PcapRecord {
    std::uint64_t number = 0;  // 1 for the file's first record
    Timestamp at;
    std::uint32_t caplen = 0;  // bytes in `bytes`
    std::uint32_t len = 0;     // the frame's length on the wire
    std::span<const std::uint8_t> bytes;  // valid until the next call of Next
};

// Reads a pcap file from a source.
class PcapReader {
public:
    enum class Outcome {
        Record,   // `record` holds the next record
        End,      // the input ended after a whole record
        Skipped,  // a record whose caplen exceeds its len: Problem() names it; the next call goes on
        Failed,   // the input cannot be read on: Problem() says why and after which record
    };

    explicit PcapReader(ByteSource& source);
    // Reads and checks the file header; false with Problem() set (not a pcap file, truncated).
    bool Open();
    std::uint32_t SnapshotLength() const noexcept { return snapshot_; }
    std::uint32_t LinkType() const noexcept { return linkType_; }
    bool Nanoseconds() const noexcept { return nanoseconds_; }
    Outcome Next(PcapRecord& record);
    const std::string& Problem() const noexcept { return problem_; }
    std::uint64_t RecordsRead() const noexcept { return number_; }

private:
    // Bytes read into `into` until it is full or the input ends; -1 on a read error.
    std::ptrdiff_t Fill(std::span<std::uint8_t> into);
    std::uint32_t Word(const std::uint8_t* bytes) const noexcept;

    ByteSource& source_;
    bool swapped_ = false;
    bool nanoseconds_ = false;
    std::uint32_t snapshot_ = 0;
    std::uint32_t linkType_ = 0;
    std::uint64_t number_ = 0;
    std::vector<std::uint8_t> buffer_;  // grown once to the longest record seen
    std::string problem_;
};

}  // namespace vesk::shared

// Shared by the Linux vesk tool and the Win32 client.
#include "shared/pcap_records.hpp"

#include <algorithm>

namespace vesk::shared {
namespace {

constexpr std::uint32_t kMagicMicro = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNano = 0xA1B23C4D;

void PutLittle(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t Swap(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

}  // namespace

std::array<std::uint8_t, kPcapFileHeaderSize> PcapFileHeader(std::uint32_t snapshotLength, std::uint32_t linkType) {
    std::array<std::uint8_t, kPcapFileHeaderSize> header{};
    PutLittle(&header[0], kMagicNano);
    header[4] = 2;  // version 2.4
    header[6] = 4;
    // thiszone and sigfigs stay 0, as every writer leaves them.
    PutLittle(&header[16], snapshotLength);
    PutLittle(&header[20], linkType);
    return header;
}

std::array<std::uint8_t, kPcapRecordHeaderSize> PcapRecordHeader(Timestamp at, std::uint32_t caplen, std::uint32_t len) {
    std::array<std::uint8_t, kPcapRecordHeaderSize> header{};
    // The field holds 32 bits of seconds, read as unsigned: good until 2106.
    PutLittle(&header[0], static_cast<std::uint32_t>(at.seconds));
    PutLittle(&header[4], at.nanoseconds);
    PutLittle(&header[8], caplen);
    PutLittle(&header[12], len);
    return header;
}

PcapWriter::PcapWriter(ByteSink& sink, std::uint32_t snapshotLength)
    : sink_(sink), snapshot_(std::clamp<std::uint32_t>(snapshotLength, 1, kLongestPcapRecord)) {}

bool PcapWriter::Begin() { return sink_.Put(PcapFileHeader(snapshot_)); }

bool PcapWriter::Write(std::span<const std::uint8_t> frame, std::size_t length, Timestamp at) {
    const std::size_t wire = std::max(length, frame.size());
    const std::size_t kept = std::min<std::size_t>(frame.size(), snapshot_);
    const auto header = PcapRecordHeader(at, static_cast<std::uint32_t>(kept),
                                         static_cast<std::uint32_t>(std::min<std::size_t>(wire, UINT32_MAX)));
    return sink_.Put(header) && sink_.Put(frame.first(kept));
}

PcapReader::PcapReader(ByteSource& source) : source_(source) {}

std::ptrdiff_t PcapReader::Fill(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const std::ptrdiff_t n = source_.Get(into.subspan(got));
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::ptrdiff_t>(got);
}

namespace {

std::string Short(std::ptrdiff_t got, std::size_t wanted, const char* what) {
    if (got < 0) return std::string("reading ") + what + " failed";
    return std::string("truncated in ") + what + " (" + std::to_string(got) + " of " + std::to_string(wanted) +
           " bytes)";
}

}  // namespace

std::uint32_t PcapReader::Word(const std::uint8_t* bytes) const noexcept {
    const std::uint32_t little = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return swapped_ ? Swap(little) : little;
}

bool PcapReader::Open() {
    std::array<std::uint8_t, kPcapFileHeaderSize> header{};
    const std::ptrdiff_t got = Fill(header);
    if (got != static_cast<std::ptrdiff_t>(header.size())) {
        problem_ = got == 0 ? "empty, not a pcap file" : Short(got, header.size(), "the file header");
        return false;
    }
    const std::uint32_t magic = Word(&header[0]);
    if (magic == kMagicMicro || magic == kMagicNano) {
        swapped_ = false;
    } else if (Swap(magic) == kMagicMicro || Swap(magic) == kMagicNano) {
        swapped_ = true;
    } else {
        problem_ = "not a pcap file (its first four bytes are no pcap magic number)";
        return false;
    }
    nanoseconds_ = Word(&header[0]) == kMagicNano;
    snapshot_ = Word(&header[16]);
    linkType_ = Word(&header[20]) & 0x0FFFFFFFu;  // the top bits carry an FCS length
    buffer_.resize(kLongestPcapRecord);
    return true;
}

PcapReader::Outcome PcapReader::Next(PcapRecord& record) {
    std::array<std::uint8_t, kPcapRecordHeaderSize> header{};
    const std::ptrdiff_t got = Fill(header);
    if (got == 0) return Outcome::End;
    if (got != static_cast<std::ptrdiff_t>(header.size())) {
        problem_ = "after record " + std::to_string(number_) + ": " + Short(got, header.size(), "a record header");
        return Outcome::Failed;
    }
    ++number_;
    const std::uint32_t seconds = Word(&header[0]);
    const std::uint32_t fraction = Word(&header[4]);
    const std::uint32_t caplen = Word(&header[8]);
    const std::uint32_t len = Word(&header[12]);
    if (caplen > kLongestPcapRecord) {
        problem_ = "record " + std::to_string(number_) + ": caplen " + std::to_string(caplen) + " is larger than " +
                   std::to_string(kLongestPcapRecord) + ", the longest a record may be";
        return Outcome::Failed;
    }
    const std::span<std::uint8_t> bytes(buffer_.data(), caplen);
    if (const std::ptrdiff_t data = Fill(bytes); data != static_cast<std::ptrdiff_t>(bytes.size())) {
        problem_ = "record " + std::to_string(number_) + ": " + Short(data, bytes.size(), "its bytes");
        return Outcome::Failed;
    }
    if (caplen > len) {
        // As tcpdump says it, and goes on with the next record.
        problem_ = "record " + std::to_string(number_) + ": invalid header: len " + std::to_string(len) +
                   " < caplen " + std::to_string(caplen) + "; skipped";
        return Outcome::Skipped;
    }
    const std::uint64_t nanos = nanoseconds_ ? fraction : static_cast<std::uint64_t>(fraction) * 1000;
    record.number = number_;
    record.at.seconds = static_cast<std::int64_t>(seconds) + static_cast<std::int64_t>(nanos / 1'000'000'000);
    record.at.nanoseconds = static_cast<std::uint32_t>(nanos % 1'000'000'000);
    record.caplen = caplen;
    record.len = len;
    record.bytes = bytes;
    return Outcome::Record;
}

}  // namespace vesk::shared

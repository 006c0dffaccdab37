/*
 * Writes captured frames to pcap or pcapng files and loads such files back into memory.
 * CreateFrameWriter opens a buffered stdio stream and hands it to one of two writers behind the
 * same interface; that writer then owns the stream until Close or its destructor releases it.
 * Write failures are noticed through the stream's error flag, so because of the buffer a full disk
 * may surface several frames late, or only in Close. ReadFrames shares nothing with the writers:
 * it returns the frames of a whole file or an error, never a partial list.
 */
#include "frame_file.hpp"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vesk::tools {
namespace {

// 1,048,576 bytes: a 1514-byte frame takes 1530 bytes in a pcap file with its 16-byte record
// header, so about 685 of them fit in one buffer.
constexpr std::size_t kFileBuffer = std::size_t{1} << 20;

// Reads errno at the time of the call, so nothing that may change errno should run between the
// failure and this.
std::string ErrnoMessage(const std::string& what) { return what + ": " + std::strerror(errno); }

// pcap, through libpcap's dump routines, nanosecond timestamps.
class PcapWriter final : public FrameWriter {
public:
    PcapWriter(pcap_t* dead, pcap_dumper_t* dumper, std::string path)
        : dead_(dead), dumper_(dumper), path_(std::move(path)) {}
    // A destructor cannot report a failure, so a caller that must know whether the last buffered
    // frames reached the file calls Close itself first.
    ~PcapWriter() override { (void)Close(); }

    ndis::Result<void> Write(std::span<const std::uint8_t> frame, std::size_t length, timespec at) override {
        if (dumper_ == nullptr) return ndis::Error{path_ + ": already closed"};
        pcap_pkthdr header{};
        header.ts.tv_sec = at.tv_sec;
        header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(at.tv_nsec);  // nanoseconds in a nano file
        // caplen counts the bytes stored and len the bytes on the wire: a 1514-byte frame cut to
        // 96 gives 96 and 1514. Nothing is trimmed here, so keeping to the snapshot is up to the
        // caller.
        header.caplen = static_cast<bpf_u_int32>(frame.size());
        header.len = static_cast<bpf_u_int32>(length);
        pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
        // pcap_dump returns nothing, which leaves the stream's error flag as the only sign of
        // failure. The flag is not cleared, so later writes fail too.
        if (std::ferror(pcap_dump_file(dumper_)) != 0) return ndis::Error{ErrnoMessage(path_ + ": writing")};
        return {};
    }

    ndis::Result<void> Close() override {
        if (dumper_ == nullptr) return {};
        // pcap_dump_close reports nothing either, so the explicit flush is the last chance to
        // learn that buffered data could not be written.
        const bool flushed = pcap_dump_flush(dumper_) == 0 && std::ferror(pcap_dump_file(dumper_)) == 0;
        const int saved = errno;
        // This closes the stream as well. Clearing both pointers afterwards makes a second Close a
        // no-op and a later Write an error.
        pcap_dump_close(dumper_);
        pcap_close(dead_);
        dumper_ = nullptr;
        dead_ = nullptr;
        if (!flushed) return ndis::Error{path_ + ": writing: " + std::strerror(saved)};
        return {};
    }

private:
    pcap_t* dead_;
    pcap_dumper_t* dumper_;
    std::string path_;
};

// pcapng: a section header, one Ethernet interface with nanosecond resolution, and an enhanced
// packet block per frame, little-endian as written by this machine.
class PcapngWriter final : public FrameWriter {
public:
    PcapngWriter(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    ~PcapngWriter() override { (void)Close(); }

    // Must run once before the first Write, since packet blocks are only readable after the
    // section and interface blocks.
    ndis::Result<void> Begin(unsigned snapshot) {
        // Seven words make 28 bytes, and that length stands at both ends of the block. The two
        // all-ones words are a section length of -1, meaning unknown, so the header need not be
        // patched when the file ends.
        const std::uint32_t section[] = {0x0A0D0D0A, 28, 0x1A2B3C4D, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFF, 28};
        Put(section, sizeof section);
        // Interface: link type 1 (Ethernet), the snapshot, if_tsresol = 9 (nanoseconds), end of options.
        const std::uint32_t iface[] = {0x00000001, 32, 0x00000001, snapshot, 0x00010009, 0x00000009, 0, 32};
        Put(iface, sizeof iface);
        return Checked();
    }

    ndis::Result<void> Write(std::span<const std::uint8_t> frame, std::size_t length, timespec at) override {
        if (file_ == nullptr) return ndis::Error{path_ + ": already closed"};
        // Widened before multiplying, so the product is computed in 64 bits: 1 s and 5 ns become
        // 1,000,000,005.
        const std::uint64_t nanos =
            static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(at.tv_nsec);
        // Block bodies end on a 4-byte boundary: 61 bytes are padded to 64, while 60 stay 60. The
        // other 32 bytes of the total are the seven words of the head and the trailing length.
        const std::uint32_t padded = static_cast<std::uint32_t>((frame.size() + 3) & ~std::size_t{3});
        const std::uint32_t total = 32 + padded;
        // The timestamp goes high word first, whatever the byte order, and the captured length
        // leaves out the padding.
        const std::uint32_t head[] = {0x00000006,
                                      total,
                                      0,
                                      static_cast<std::uint32_t>(nanos >> 32),
                                      static_cast<std::uint32_t>(nanos),
                                      static_cast<std::uint32_t>(frame.size()),
                                      static_cast<std::uint32_t>(length)};
        Put(head, sizeof head);
        Put(frame.data(), frame.size());
        const std::uint8_t zeros[4] = {};
        // Between 0 and 3 bytes, so the four zeros suffice.
        Put(zeros, padded - frame.size());
        Put(&total, sizeof total);
        return Checked();
    }

    ndis::Result<void> Close() override {
        if (file_ == nullptr) return {};
        const bool good = std::fflush(file_) == 0 && std::ferror(file_) == 0;
        const int saved = errno;
        // The stream is closed even after a failed flush, since file_ is cleared next and nothing
        // else could release it.
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!good || !closed) return ndis::Error{path_ + ": writing: " + std::strerror(saved)};
        return {};
    }

private:
    // Short writes are ignored here because the stream remembers them; a block is put together
    // from several calls and Checked looks once at the end.
    void Put(const void* bytes, std::size_t size) { (void)std::fwrite(bytes, 1, size, file_); }
    ndis::Result<void> Checked() {
        if (std::ferror(file_) != 0) return ndis::Error{ErrnoMessage(path_ + ": writing")};
        return {};
    }

    std::FILE* file_;
    std::string path_;
};

}  // namespace

// An existing file at `path` is truncated at once and stays so if a later step fails.
ndis::Result<std::unique_ptr<FrameWriter>> CreateFrameWriter(const std::string& path, bool pcapng,
                                                             unsigned snapshot) {
    // Written through a buffer of kFileBuffer bytes: one write(2) for many frames.
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) return ndis::Error{ErrnoMessage("cannot write " + path)};
    (void)std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
    if (pcapng) {
        auto writer = std::make_unique<PcapngWriter>(file, path);
        // On failure the writer's destructor closes the stream.
        if (auto begun = writer->Begin(snapshot); !begun) return ndis::Error{begun.message()};
        return std::unique_ptr<FrameWriter>(std::move(writer));
    }
    // A handle with no capture behind it, needed only to give the file header its link type,
    // snapshot and nanosecond precision.
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, static_cast<int>(snapshot),
                                                        PCAP_TSTAMP_PRECISION_NANO);
    if (dead == nullptr) {
        std::fclose(file);
        return ndis::Error{"cannot write " + path + ": libpcap has no memory"};
    }
    pcap_dumper_t* dumper = pcap_dump_fopen(dead, file);  // the dumper owns the file from here
    if (dumper == nullptr) {
        // The text lives inside the handle, so it is copied before pcap_close frees it.
        std::string why = pcap_geterr(dead);
        std::fclose(file);
        pcap_close(dead);
        return ndis::Error{"cannot write " + path + ": " + why};
    }
    return std::unique_ptr<FrameWriter>(std::make_unique<PcapWriter>(dead, dumper, path));
}

ndis::Result<std::vector<std::vector<std::uint8_t>>> ReadFrames(const std::string& path) {
    struct stat facts {};
    // These checks come first to give a plainer message than libpcap would for a missing file, a
    // directory or an empty file.
    if (::stat(path.c_str(), &facts) != 0) return ndis::Error{ErrnoMessage("file " + path)};
    if (S_ISDIR(facts.st_mode)) return ndis::Error{"file " + path + ": a directory, not a capture file"};
    if (facts.st_size == 0) return ndis::Error{"file " + path + ": empty, not a capture file"};
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* file = pcap_open_offline(path.c_str(), error);
    if (file == nullptr) return ndis::Error{"file " + path + ": not a readable capture file: " + error};
    std::vector<std::vector<std::uint8_t>> frames;
    std::string problem;
    // Recorded rather than returned, so the loop is skipped and every path after opening reaches
    // the single pcap_close.
    if (pcap_datalink(file) != DLT_EN10MB) {
        problem = "file " + path + ": link type " + std::to_string(pcap_datalink(file)) + ", not Ethernet";
    }
    while (problem.empty()) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* bytes = nullptr;
        const int got = pcap_next_ex(file, &header, &bytes);
        // For a saved file this code means the end was reached; 1 means a frame was read, and
        // anything else is a damaged or cut-off file.
        if (got == PCAP_ERROR_BREAK) break;
        if (got != 1) {
            problem = "file " + path + ": after frame " + std::to_string(frames.size()) + ": " + pcap_geterr(file);
            break;
        }
        // Copied because libpcap may reuse its buffer at the next call. caplen is used, so a frame
        // cut when captured comes back cut.
        frames.emplace_back(bytes, bytes + header->caplen);
    }
    pcap_close(file);
    if (!problem.empty()) return ndis::Error{problem};
    return frames;
}

}  // namespace vesk::tools

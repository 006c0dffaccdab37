#include "frame_file.hpp"

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/pcap_records.hpp"

namespace vesk::tools {
namespace {

// 1,048,576 bytes: a 1514-byte frame takes 1530 bytes in a pcap file with its 16-byte record
// header, so about 685 of them fit in one buffer.
constexpr std::size_t kFileBuffer = std::size_t{1} << 20;

// Reads errno at the time of the call, so nothing that may change errno should run between the
// failure and this.
std::string ErrnoMessage(const std::string& what) { return what + ": " + std::strerror(errno); }

// A stdio stream as the shared writer's sink; remembers the first error.
class StreamSink final : public shared::ByteSink {
public:
    explicit StreamSink(std::FILE* file) : file_(file) {}
    bool Put(std::span<const std::uint8_t> bytes) override {
        if (error_ != 0) return false;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return true;
        error_ = errno != 0 ? errno : EIO;
        return false;
    }
    bool Flush() {
        if (error_ == 0 && std::fflush(file_) != 0) error_ = errno != 0 ? errno : EIO;
        return error_ == 0;
    }
    int Error() const noexcept { return error_; }

private:
    std::FILE* file_;
    int error_ = 0;
};

// The common part of both formats: the stream, its sink, the flush after each frame with -U, the
// close and the error it reports.
class StreamWriter : public FrameWriter {
public:
    StreamWriter(std::FILE* file, const FrameFileOptions& options)
        : file_(file), sink_(file), path_(options.path == "-" ? "standard output" : options.path),
          snapshot_(options.snapshot), packetBuffered_(options.packetBuffered) {}
    ~StreamWriter() override { (void)Close(); }

    ndis::Result<void> Close() override {
        if (file_ == nullptr) return {};
        const bool flushed = sink_.Flush();
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed) return Failure();
        if (!closed) return ndis::Error{ErrnoMessage(path_ + ": writing")};
        return {};
    }
    bool OutputClosed() const override { return sink_.Error() == EPIPE; }

protected:
    ndis::Result<void> Finished() {
        if (packetBuffered_) (void)sink_.Flush();
        if (sink_.Error() != 0) return Failure();
        return {};
    }
    ndis::Result<void> Failure() const { return ndis::Error{path_ + ": writing: " + std::strerror(sink_.Error())}; }

    std::FILE* file_;
    StreamSink sink_;
    std::string path_;
    std::uint32_t snapshot_;
    bool packetBuffered_;
};

class PcapWriter final : public StreamWriter {
public:
    PcapWriter(std::FILE* file, const FrameFileOptions& options) : StreamWriter(file, options), records_(sink_, snapshot_) {}
    ndis::Result<void> Begin() {
        (void)records_.Begin();
        return Finished();
    }
    ndis::Result<void> Write(std::span<const std::uint8_t> frame, std::size_t length, timespec at) override {
        if (file_ == nullptr) return ndis::Error{path_ + ": already closed"};
        (void)records_.Write(frame, length, {at.tv_sec, static_cast<std::uint32_t>(at.tv_nsec)});
        return Finished();
    }

private:
    shared::PcapWriter records_;
};

// pcapng: a section header, one Ethernet interface with nanosecond resolution, and an enhanced
// packet block per frame, little-endian as written by this machine.
class PcapngWriter final : public StreamWriter {
public:
    using StreamWriter::StreamWriter;

    ndis::Result<void> Begin() {
        const std::uint32_t section[] = {0x0A0D0D0A, 28, 0x1A2B3C4D, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFF, 28};
        Put(section, sizeof section);
        // Interface: link type 1 (Ethernet), the snapshot, if_tsresol = 9 (nanoseconds), end of options.
        const std::uint32_t iface[] = {0x00000001, 32, 0x00000001, snapshot_, 0x00010009, 0x00000009, 0, 32};
        Put(iface, sizeof iface);
        return Finished();
    }

    ndis::Result<void> Write(std::span<const std::uint8_t> frame, std::size_t length, timespec at) override {
        if (file_ == nullptr) return ndis::Error{path_ + ": already closed"};
        const std::size_t kept = std::min<std::size_t>(frame.size(), snapshot_);
        const std::uint64_t nanos =
            static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(at.tv_nsec);
        const std::uint32_t padded = static_cast<std::uint32_t>((kept + 3) & ~std::size_t{3});
        const std::uint32_t total = 32 + padded;
        const std::uint32_t head[] = {0x00000006,
                                      total,
                                      0,
                                      static_cast<std::uint32_t>(nanos >> 32),
                                      static_cast<std::uint32_t>(nanos),
                                      static_cast<std::uint32_t>(kept),
                                      static_cast<std::uint32_t>(std::max(length, frame.size()))};
        Put(head, sizeof head);
        Put(frame.data(), kept);
        const std::uint8_t zeros[4] = {};
        Put(zeros, padded - kept);
        Put(&total, sizeof total);
        return Finished();
    }

private:
    void Put(const void* bytes, std::size_t size) {
        (void)sink_.Put(std::span(static_cast<const std::uint8_t*>(bytes), size));
    }
};

}  // namespace

ndis::Result<std::unique_ptr<FrameWriter>> CreateFrameWriter(const FrameFileOptions& options) {
    const std::string& path = options.path;
    std::FILE* file = nullptr;
    if (path == "-") {
        // A stream of its own on a copy of the descriptor: closing it leaves standard output open.
        const int fd = ::dup(STDOUT_FILENO);
        file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (file == nullptr && fd >= 0) ::close(fd);
    } else {
        file = std::fopen(path.c_str(), "wbe");
    }
    if (file == nullptr) return ndis::Error{ErrnoMessage("cannot write " + (path == "-" ? std::string("standard output") : path))};
    // Written through a buffer of kFileBuffer bytes: one write(2) for many frames (-U flushes each).
    (void)std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
    if (options.pcapng) {
        auto writer = std::make_unique<PcapngWriter>(file, options);
        if (auto begun = writer->Begin(); !begun) return ndis::Error{begun.message()};
        return std::unique_ptr<FrameWriter>(std::move(writer));
    }
    auto writer = std::make_unique<PcapWriter>(file, options);
    if (auto begun = writer->Begin(); !begun) return ndis::Error{begun.message()};
    return std::unique_ptr<FrameWriter>(std::move(writer));
}

ndis::Result<std::vector<FileFrame>> ReadFrames(const std::string& path,
                                                const std::function<void(const std::string&)>& skipped) {
    if (path != "-") {
        struct stat facts {};
        if (::stat(path.c_str(), &facts) != 0) return ndis::Error{ErrnoMessage("file " + path)};
        if (S_ISDIR(facts.st_mode)) return ndis::Error{"file " + path + ": a directory, not a capture file"};
        if (S_ISREG(facts.st_mode) && facts.st_size == 0) return ndis::Error{"file " + path + ": empty, not a capture file"};
    }
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* file = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    if (file == nullptr) return ndis::Error{"file " + path + ": not a readable capture file: " + error};
    std::vector<FileFrame> frames;
    std::string problem;
    if (pcap_datalink(file) != DLT_EN10MB) {
        problem = "file " + path + ": link type " + std::to_string(pcap_datalink(file)) + ", not Ethernet";
    }
    for (std::uint64_t number = 1; problem.empty(); ++number) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* bytes = nullptr;
        const int got = pcap_next_ex(file, &header, &bytes);
        if (got == PCAP_ERROR_BREAK) break;
        if (got != 1) {
            problem = "file " + path + ": after frame " + std::to_string(frames.size()) + ": " + pcap_geterr(file);
            break;
        }
        if (header->caplen > header->len) {
            if (skipped) {
                skipped("file " + path + ": record " + std::to_string(number) + ": invalid header: len " +
                        std::to_string(header->len) + " < caplen " + std::to_string(header->caplen) + "; skipped");
            }
            continue;
        }
        FileFrame frame;
        frame.bytes.assign(bytes, bytes + header->caplen);
        frame.at.tv_sec = header->ts.tv_sec;
        frame.at.tv_nsec = header->ts.tv_usec;  // nanoseconds, as opened
        frames.push_back(std::move(frame));
    }
    pcap_close(file);
    if (!problem.empty()) return ndis::Error{problem};
    return frames;
}

}  // namespace vesk::tools

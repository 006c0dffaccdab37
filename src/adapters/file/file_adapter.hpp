// An adapter that receives the frames of a capture file (pcap or pcapng, Ethernet), read with
// libpcap: at the file's own pace, N times faster, or flat out. The replay starts at Begin, once
// the bindings are ready for it. Flat out can be paced by the reader of the frames (framesWanted):
// then a frame is indicated only while that reader can take one more than the frames on their way,
// so that a replay into a capture loses nothing; a frame the bindings' filters refuse takes no
// room, and the replay goes straight on. Sends go nowhere; they are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "adapters/host/host_adapter.hpp"

struct pcap;

namespace vesk::adapters {

enum class FilePace { Recorded, FlatOut };

struct FileAdapterOptions {
    std::string path;
    std::string ndisName = "veskfile0";  // "\Device\<ndisName>"
    ndis::MacAddress stationAddress{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    FilePace pace = FilePace::Recorded;
    double speed = 1.0;      // Recorded: this many times the file's pace; > 0
    // FlatOut, when set: how many more frames the reader of the frames can take now (its reads
    // parked and not yet filled). A frame waits until that is more than the frames on their way;
    // Grant says it may have grown.
    std::function<std::size_t()> framesWanted;
    std::size_t longestFrame = 0;  // a longer frame ends the replay with an error; 0: the medium's limit
    unsigned cpu = 0;
    unsigned slots = 64;
    InputEndHandler inputEnded;  // at the end of the file, or at a frame that cannot be replayed
    // A record whose caplen exceeds its len: named here (from the reader thread), left out, and the
    // replay goes on, as tcpdump does. May be empty.
    std::function<void(const std::string& problem)> recordSkipped;
    // Told of each frame just before it is indicated (from the reader thread), with its record's
    // time (nanoseconds since 1970) and length in the file, which a frame carries no further.
    // May be empty.
    std::function<void(std::span<const std::uint8_t> frame, std::int64_t nanoseconds, std::uint32_t length)>
        frameIndicating;
};

class FileAdapter final : public HostAdapter {
public:
    // The error names the file and the cause: missing, unreadable, empty, not a capture file,
    // not Ethernet.
    static ndis::Result<std::unique_ptr<FileAdapter>> Create(const FileAdapterOptions& options);
    ~FileAdapter() override;

    // Starts the replay; the file's pace is measured from here.
    void Begin();
    // The reader of the frames can take more (see framesWanted).
    void Grant();
    std::uint64_t SendsCounted() const noexcept { return sends_.load(std::memory_order_relaxed); }
    std::uint64_t FramesRead() const noexcept { return framesRead_.load(std::memory_order_relaxed); }

private:
    struct PcapCloser {
        void operator()(pcap* handle) const noexcept;
    };
    FileAdapter(const HostAdapterOptions& host, const FileAdapterOptions& options);
    NDIS_STATUS Transmit(std::span<const std::uint8_t> frame) override;
    void Read();

    FileAdapterOptions options_;
    std::unique_ptr<pcap, PcapCloser> file_;
    nt::host::Counted fileCounted_;
    std::atomic<bool> begun_{false};
    std::atomic<std::uint64_t> sends_{0};
    std::atomic<std::uint64_t> framesRead_{0};
};

}  // namespace vesk::adapters

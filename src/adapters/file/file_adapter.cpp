#include "adapters/file/file_adapter.hpp"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "adapters/host/linux_status.hpp"

namespace vesk::adapters {
namespace {

// Each byte becomes one UTF-16 unit with no decoding, so only ASCII names come through unchanged.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The file is opened with nanosecond precision, so tv_usec holds nanoseconds: 2 s and 500 give
// 2,000,000,500.
std::int64_t Nanoseconds(const pcap_pkthdr& header) {
    return static_cast<std::int64_t>(header.ts.tv_sec) * 1'000'000'000 + header.ts.tv_usec;  // nano precision
}

}  // namespace

void FileAdapter::PcapCloser::operator()(pcap* handle) const noexcept { pcap_close(handle); }

ndis::Result<std::unique_ptr<FileAdapter>> FileAdapter::Create(const FileAdapterOptions& options) {
    const std::string& path = options.path;
    if (options.stationAddress[0] & 1) return ndis::Error{"file " + path + ": the station address must be unicast"};
    if (options.pace == FilePace::Recorded && !(options.speed > 0)) {
        return ndis::Error{"file " + path + ": the speed must be positive"};
    }
    // "-" is standard input, as libpcap takes it; a pipe's size says nothing.
    if (path != "-") {
        struct stat facts {};
        if (::stat(path.c_str(), &facts) != 0) return ndis::Error{ErrnoText("file " + path, errno)};
        if (S_ISDIR(facts.st_mode)) return ndis::Error{"file " + path + ": a directory, not a capture file"};
        if (S_ISREG(facts.st_mode) && facts.st_size == 0) return ndis::Error{"file " + path + ": empty, not a capture file"};
    }

    char error[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap, PcapCloser> file(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error));
    if (!file) return ndis::Error{"file " + path + ": not a readable capture file: " + error};
    if (pcap_datalink(file.get()) != DLT_EN10MB) {
        return ndis::Error{"file " + path + ": link type " + std::to_string(pcap_datalink(file.get())) +
                           ", not Ethernet"};
    }

    HostAdapterOptions host;
    host.adapter.deviceName = u"\\Device\\" + Widen(options.ndisName);
    host.adapter.stationAddress = options.stationAddress;
    host.adapter.permanentAddress = options.stationAddress;
    const int snapshot = pcap_snapshot(file.get());
    const unsigned fromSnapshot = snapshot > 14 ? static_cast<unsigned>(snapshot) - 14u : 65521u;
    host.adapter.maximumFrameSize = std::clamp(fromSnapshot, 1500u, 65521u);
    host.adapter.lookaheadSize = 256;
    host.cpu = options.cpu;
    host.slots = options.slots;
    host.inputEnded = options.inputEnded;

    std::unique_ptr<FileAdapter> adapter(new FileAdapter(host, options));
    adapter->file_ = std::move(file);
    adapter->fileCounted_ = nt::host::Counted(nt::host::Kind::Descriptor, "capture file " + path);
    auto started = adapter->Start([raw = adapter.get()] { raw->Read(); });
    if (!started) return ndis::Error{started.message()};
    return adapter;
}

FileAdapter::FileAdapter(const HostAdapterOptions& host, const FileAdapterOptions& options)
    : HostAdapter("file " + options.path, host), options_(options) {}

// Stops the reader here, not just in the base destructor, which runs after file_ and the atomics
// that Read uses are destroyed.
FileAdapter::~FileAdapter() { Shutdown(); }

// The flag is set before WakeReader takes the lock. The reader tests it under that lock, so it
// either sees the flag or is already waiting when the wake comes.
void FileAdapter::Begin() {
    begun_.store(true, std::memory_order_relaxed);
    WakeReader();
}

void FileAdapter::Grant() { WakeReader(); }

NDIS_STATUS FileAdapter::Transmit(std::span<const std::uint8_t>) {
    sends_.fetch_add(1, std::memory_order_relaxed);
    return NDIS_STATUS_SUCCESS;
}

void FileAdapter::Read() {
    using Clock = std::chrono::steady_clock;
    if (!WaitFor([this] { return begun_.load(std::memory_order_relaxed); })) return;
    const Clock::time_point start = Clock::now();
    std::int64_t first = 0;
    std::uint64_t number = 0;
    const std::size_t limit = ndis::kEthernetHeaderSize + Options().adapter.maximumFrameSize;
    const std::size_t longest = options_.longestFrame == 0 ? limit : std::min(limit, options_.longestFrame);
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* bytes = nullptr;
        const int got = pcap_next_ex(file_.get(), &header, &bytes);
        if (got == PCAP_ERROR_BREAK) {
            EndInput({});
            return;
        }
        if (got != 1) {
            EndInput(What() + ": after frame " + std::to_string(number) + ": " + pcap_geterr(file_.get()));
            return;
        }
        ++number;
        if (header->caplen > header->len) {
            if (options_.recordSkipped) {
                options_.recordSkipped(What() + ": record " + std::to_string(number) + ": invalid header: len " +
                                       std::to_string(header->len) + " < caplen " + std::to_string(header->caplen) +
                                       "; skipped");
            }
            continue;
        }
        framesRead_.fetch_add(1, std::memory_order_relaxed);
        if (header->caplen < ndis::kEthernetHeaderSize) {
            EndInput(What() + ": frame " + std::to_string(number) + " is " + std::to_string(header->caplen) +
                     " bytes, shorter than an Ethernet header");
            return;
        }
        if (header->caplen > longest) {
            EndInput(What() + ": frame " + std::to_string(number) + " is " + std::to_string(header->caplen) +
                     " bytes, longer than " + std::to_string(longest) +
                     (options_.longestFrame != 0 && longest == options_.longestFrame ? " (the read size)"
                                                                                      : " (the medium's largest frame)"));
            return;
        }
        if (options_.pace == FilePace::Recorded) {
            const std::int64_t at = Nanoseconds(*header);
            if (number == 1) first = at;
            const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                         static_cast<double>(std::max<std::int64_t>(0, at - first)) / options_.speed));
            if (!WaitFor([] { return false; }, due)) return;
        } else if (options_.framesWanted) {
            // Room for one more beside those on their way. A frame that fills a read takes its
            // room away when the read's end is posted, before its delivery ends; one the filters
            // refuse gives the same room back at its delivery (FramesInFlight falls, a wake-up).
            if (!WaitFor([this] { return options_.framesWanted() > FramesInFlight(); })) return;
        }
        std::span<std::uint8_t> slot = TakeSlot();
        if (slot.empty()) return;
        std::memcpy(slot.data(), bytes, header->caplen);
        if (options_.frameIndicating) {
            options_.frameIndicating(slot.first(header->caplen), Nanoseconds(*header), header->len);
        }
        IndicateSlot(header->caplen);
    }
}

}  // namespace vesk::adapters

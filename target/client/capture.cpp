// capture: reads kept parked on the handle, their ends taken from an I/O completion port; each
// filled read is written out (or printed) and parked again. A stop (Ctrl-C, the count reached, a
// failed read) cancels the reads from the thread that issued them; the ones filled before the
// cancellation are still taken, in the order the port hands them out.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "commands.hpp"
#include "device.hpp"
#include "files.hpp"
#include "settings.hpp"
#include "shared/pcap_records.hpp"
#include "shared/status_names.hpp"
#include "shared/summary.hpp"
#include "stop.hpp"
#include "vesxuser.h"

namespace vesk::cli {
namespace {

constexpr ULONG_PTR kReadKey = 0x5244;

struct ParkedRead {
    OVERLAPPED overlapped{};  // first: the port hands back its address
    std::vector<std::uint8_t> buffer;
};

// Wall-clock time as pcap takes it, never earlier than the last one given.
class Clock {
public:
    shared::Timestamp Now() {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // 100 ns units since 1601; 11,644,473,600 s from then to 1970.
        std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        ticks = ticks > kEpochTicks ? ticks - kEpochTicks : 0;
        if (ticks < last_) ticks = last_;
        last_ = ticks;
        return {static_cast<std::int64_t>(ticks / 10'000'000), static_cast<std::uint32_t>(ticks % 10'000'000) * 100};
    }

private:
    static constexpr std::uint64_t kEpochTicks = 116'444'736'000'000'000ULL;
    std::uint64_t last_ = 0;
};

// One line per frame, as the Linux tool prints it: seconds since the capture began, source,
// destination, EtherType, length.
void PrintFrame(const shared::Timestamp& at, const shared::Timestamp& start, const std::uint8_t* frame,
                std::size_t length) {
    const std::int64_t micros =
        (at.seconds - start.seconds) * 1'000'000 + (static_cast<std::int64_t>(at.nanoseconds) - start.nanoseconds) / 1000;
    const unsigned type = (static_cast<unsigned>(frame[12]) << 8) | frame[13];
    std::printf("%4llu.%06llu  %s  %s  0x%04x  %lu\n", static_cast<unsigned long long>(micros / 1'000'000),
                static_cast<unsigned long long>(micros % 1'000'000), FormatMac(frame + 6).c_str(),
                FormatMac(frame).c_str(), type, static_cast<unsigned long>(length));
}

}  // namespace

int Capture(const CaptureOptions& options) {
    std::uint32_t openStatus = 0;
    std::optional<Device> device = Device::Open(&openStatus);
    if (!device) {
        std::fprintf(stderr, "veskcli: %s\n", OpenFailure(openStatus).c_str());
        return 1;
    }
    // A new binding receives nothing until its filter is set: a capture without it would wait for ever.
    if (!ApplySettings(device->get(), options.settings, stderr)) {
        std::fprintf(stderr, "veskcli: capture: the handle's receive settings were refused\n");
        return 1;
    }
    HANDLE port = CreateIoCompletionPort(device->get(), nullptr, kReadKey, 1);
    if (port == nullptr) {
        std::fprintf(stderr, "veskcli: capture: CreateIoCompletionPort failed: error %lu\n", GetLastError());
        return 1;
    }
    WatchForStop(port);

    FileSink sink;
    std::unique_ptr<shared::PcapWriter> writer;
    if (!options.writePath.empty()) {
        if (!sink.Create(options.writePath)) {
            std::fprintf(stderr, "veskcli: capture: %s\n", sink.Problem().c_str());
            CloseHandle(port);
            return 1;
        }
        writer = std::make_unique<shared::PcapWriter>(sink, options.readSize);
        if (!writer->Begin()) {
            std::fprintf(stderr, "veskcli: capture: %s\n", sink.Problem().c_str());
            CloseHandle(port);
            return 1;
        }
    }

    std::string reason;
    bool failed = false;
    bool stopping = false;
    bool taking = true;  // false once the count is reached or a read failed: later frames are not taken
    auto stop = [&](std::string why, bool failure) {
        if (failure || why == "the count was reached") taking = false;
        if (stopping) return;
        stopping = true;
        reason = std::move(why);
        failed = failure;
        CancelIo(device->get());  // this thread issued every read
    };

    std::vector<ParkedRead> reads(options.reads);
    unsigned parked = 0;
    auto park = [&](ParkedRead& read) {
        const std::uint32_t status =
            StartRead(device->get(), &read.overlapped, read.buffer.data(), static_cast<ULONG>(read.buffer.size()));
        // A read refused at once sends no packet to the port.
        if (!Succeeded(status)) {
            stop("a read was refused with " + shared::StatusText(status), true);
            return;
        }
        ++parked;
    };
    for (ParkedRead& read : reads) {
        read.buffer.resize(options.readSize);
        if (stopping) break;
        park(read);
    }
    std::fprintf(stderr, "capture: %u reads of %lu bytes parked\n", parked, static_cast<unsigned long>(options.readSize));
    if (!writer) std::printf("      time  source             destination        type    length\n");

    Clock clock;
    const shared::Timestamp start = clock.Now();
    std::uint64_t captured = 0;
    if (StopAsked()) stop("Ctrl-C", false);
    while (parked > 0) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL got = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        if (overlapped == nullptr) {
            if (got && key == kStopKey) {
                stop("Ctrl-C", false);
                continue;
            }
            std::fprintf(stderr, "veskcli: capture: GetQueuedCompletionStatus failed: error %lu\n", GetLastError());
            failed = true;
            break;  // the reads still parked end with the handle
        }
        --parked;
        ParkedRead& read = *reinterpret_cast<ParkedRead*>(overlapped);
        const auto status = static_cast<std::uint32_t>(overlapped->Internal);
        const auto length = static_cast<std::size_t>(overlapped->InternalHigh);
        // After a Ctrl-C, reads filled before the cancellation still count; the rest come back cancelled.
        if (status == kStatusCancelled || !taking) continue;
        if (!Succeeded(status) || length < 14) {
            stop("a read completed with " + shared::StatusText(status), true);
            continue;
        }
        const shared::Timestamp at = clock.Now();
        ++captured;
        if (writer) {
            if (!writer->Write(std::span<const std::uint8_t>(read.buffer.data(), length), length, at)) {
                stop(sink.Problem(), true);
                continue;
            }
        } else {
            PrintFrame(at, start, read.buffer.data(), length);
        }
        if (options.count != 0 && captured >= options.count) {
            stop("the count was reached", false);
            continue;
        }
        if (!stopping) park(read);
    }
    if (!writer) std::fflush(stdout);

    OPEN_STATISTICS stats{};
    const IoResult counted =
        Control(device->get(), IOCTL_GET_STATISTICS, &stats, sizeof(stats), &stats, sizeof(stats));
    if (writer && !sink.Close()) {
        std::fprintf(stderr, "veskcli: capture: %s\n", sink.Problem().c_str());
        failed = true;
    }
    if (failed && !reason.empty()) std::fprintf(stderr, "veskcli: capture: %s\n", reason.c_str());
    if (!Succeeded(counted.status)) {
        std::fprintf(stderr, "veskcli: capture: statistics refused: %s\n", shared::StatusText(counted.status).c_str());
        failed = true;
    }
    shared::CaptureCounts counts;
    counts.captured = captured;
    counts.indicated = stats.FramesIndicated;
    counts.droppedNoRead = stats.FramesDropped;
    // Indicated frames that neither filled a read nor were dropped for want of one were refused.
    const std::uint64_t taken = static_cast<std::uint64_t>(stats.ReadsCompleted) + stats.FramesDropped;
    counts.refusedByAddressFilter = counts.indicated > taken ? counts.indicated - taken : 0;
    counts.acceptAll = options.settings.acceptAll;
    for (const std::string& line : shared::CaptureSummary(counts, options.writePath)) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "stopped: %s\n", reason.empty() ? "the reads ended" : reason.c_str());
    device.reset();
    CloseHandle(port);
    return failed ? 1 : 0;
}

}  // namespace vesk::cli

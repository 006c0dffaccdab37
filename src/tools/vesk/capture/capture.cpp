// vesk capture: reads kept parked on a handle whose ends come through a completion port, many in
// one call; each completed read is written out (or printed) and parked again. A stop (Ctrl-C, the
// count reached, the input's end or failure) cancels the reads, and the ones completed before the
// cancellation are still taken, in order.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "bpf_filter.hpp"
#include "file_times.hpp"
#include "frame_line.hpp"
#include "interfaces.hpp"
#include "same_file.hpp"
#include "shared/pcap_records.hpp"
#include "shared/numbers.hpp"
#include "shared/summary.hpp"
#include "client/completion_port.hpp"
#include "commands.hpp"
#include "frame_file.hpp"
#include "progress.hpp"
#include "session.hpp"
#include "shared/status_names.hpp"
#include "stop_signal.hpp"

namespace vesk::tools {
namespace {

struct ParkedRead {
    std::vector<std::uint8_t> buffer;
    client::Overlapped overlapped;
    bool parked = false;
};

// Why the capture stops; the first reason wins.
class StopReason {
public:
    // True for the first call.
    bool Set(std::string reason, bool failure) {
        std::lock_guard hold(lock_);
        if (set_) return false;
        set_ = true;
        reason_ = std::move(reason);
        failure_ = failure;
        stopping_.store(true, std::memory_order_release);
        return true;
    }
    bool Stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
    std::string Reason() const {
        std::lock_guard hold(lock_);
        return reason_;
    }
    bool Failure() const {
        std::lock_guard hold(lock_);
        return failure_;
    }

private:
    mutable std::mutex lock_;
    bool set_ = false;
    bool failure_ = false;
    std::string reason_;
    std::atomic<bool> stopping_{false};
};

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// What the reads parked can still take, for an interface that paces itself by them: reads started
// less the ends the port has been posted (filled, cancelled or refused). Open until the reads are
// first parked, and again once the loop stops taking frames: then frames come as they come.
class ReadsWaiting {
public:
    void Arm(client::PortHandle port) noexcept {
        port_.store(port.value);
        armed_.store(true);
    }
    void Disarm() noexcept { armed_.store(false); }
    // Counted once ReadFile has returned, refused or not: a frame may then find the read.
    void Started() noexcept { ++started_; }
    std::size_t Frames() const {
        if (!armed_.load()) return std::numeric_limits<std::size_t>::max();
        // Starts first: a read that ends and is parked again between the two loads is then left
        // out, not counted twice (ends read first could miss its end and still see its new start).
        const std::uint64_t started = started_.load();
        const std::uint64_t ended = client::CompletionsPosted(client::PortHandle{port_.load()});
        return started > ended ? static_cast<std::size_t>(started - ended) : 0;
    }

private:
    std::atomic<bool> armed_{false};
    std::atomic<std::uint32_t> port_{0};
    std::atomic<std::uint64_t> started_{0};
};

bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

int RunCapture(const CaptureOptions& options, std::ostream& out, std::ostream& err) {
    if (options.listInterfaces) return ListInterfaces(out, err);
    if (options.reads < 1 || options.reads > 256) {
        err << "vesk: --reads must be 1 to 256 (the handle has 256 packets)\n";
        return 2;
    }
    if (options.readSize != 0 && (options.readSize < 14 || options.readSize > 65535)) {
        err << "vesk: --read-size must be 14 to 65535 bytes\n";
        return 2;
    }
    std::unique_ptr<BpfFilter> bpf;
    if (!options.bpf.empty()) {
        auto compiled = BpfFilter::Compile(options.bpf, shared::kLargestSnapshot);
        if (!compiled) {
            err << "vesk: " << compiled.message() << "\n";
            return 2;
        }
        bpf = std::move(compiled).value();
    }
    const bool fromFile = options.device.kind == DeviceChoice::Kind::File;
    if (fromFile && !options.writePath.empty() && SameFile(options.device.name, options.writePath)) {
        err << "vesk: -w " << options.writePath << " is the file -r reads (" << options.device.name
            << "); it is left as it is\n";
        return 2;
    }
    // A reader that goes away (`| head -1`) ends the capture through EPIPE, with the summary.
    std::signal(SIGPIPE, SIG_IGN);

    StopReason stop;
    client::Handle handle{};
    std::mutex handleLock;  // guards `handle` against the stoppers' CancelIo while it closes
    auto requestStop = [&](std::string reason, bool failure) {
        if (!stop.Set(std::move(reason), failure)) return;
        std::lock_guard hold(handleLock);
        if (handle) (void)client::CancelIo(handle);
    };
    StopSignal signal([&] { requestStop("interrupted", false); });

    std::mutex notesLock;  // guards `notes`, which the file's reader thread adds to
    std::vector<std::string> notes;
    ReadsWaiting waiting;
    DeviceSetup setup;
    setup.framesWanted = [&waiting] { return waiting.Frames(); };
    setup.longestFrame = fromFile ? options.readSize : 0;
    setup.inputEnded = [&](const std::string& problem) {
        if (problem.empty()) {
            requestStop("the input ended", false);
        } else {
            requestStop(problem, true);
        }
    };
    // Each frame's own time and length in the file, for the frames the reads bring (see FileTimes).
    // Room for far more frames than can be indicated and not yet taken: the reads parked and the
    // frames on their way, beside those the driver refused since the last one taken.
    const std::unique_ptr<FileTimes> fileTimes = fromFile ? std::make_unique<FileTimes>(std::size_t{1} << 16) : nullptr;
    if (fileTimes) {
        setup.fileFrameIndicating = [times = fileTimes.get()](std::span<const std::uint8_t> frame, std::int64_t at,
                                                              std::uint32_t length) { times->Indicated(frame, at, length); };
    }
    setup.recordSkipped = [&](const std::string& note) {
        std::lock_guard hold(notesLock);
        notes.push_back(note);
    };
    // The source first: a capture that cannot start leaves the file -w names as it was.
    SessionProblem problem{};
    auto session = Session::Start(
        options.processors, options.device.driverImage, [&] { return OpenDevice(options.device, setup); }, problem);
    if (!session) {
        err << "vesk: " << problem.message << "\n";
        return problem.exitStatus;
    }
    Device& device = session->TheDevice();
    session->DescribeDriver(err);
    err << "capture: " << device.Describe() << "\n";
    const unsigned readSize = options.readSize != 0 ? options.readSize : device.LargestFrame();
    const std::uint32_t snapshot = options.snapshot != 0 ? options.snapshot : device.LargestFrame();
    std::unique_ptr<FrameWriter> writer;
    if (!options.writePath.empty()) {
        auto created = CreateFrameWriter({options.writePath, options.pcapng, snapshot, options.packetBuffered});
        if (!created) {
            err << "vesk: " << created.message() << "\n";
            (void)session->Finish(err);
            return 1;
        }
        writer = std::move(created).value();
    }
    int exitStatus = 0;
    if (!session->Configure(options.packetFilter, options.station.value_or(device.Station()), options.acceptAll, err)) {
        exitStatus = 1;
    }
    {
        std::lock_guard hold(handleLock);
        handle = session->Handle();
    }

    // Frame lines on a terminal would be torn by the progress line: it runs only when they do not go there.
    const bool linesToTerminal = !writer && ::isatty(STDOUT_FILENO) == 1;
    const bool progressShown = options.progress && ::isatty(STDERR_FILENO) == 1 && !linesToTerminal;
    ProgressLine progress(progressShown, "captured",
                          [&] { return static_cast<std::uint64_t>(session->Statistics().FramesDropped); });

    // Every read's end comes through the port: filled, cancelled or failed, in the order they
    // finished, which for filled reads is the order their frames arrived.
    auto port = client::CreateIoCompletionPort(handle, client::PortHandle{}, 0);
    if (!port.Ok()) {
        requestStop("no completion port: " + shared::StatusText(static_cast<std::uint32_t>(port.Status())), true);
    }
    // One array, so that a completed read is found from its Overlapped by its place.
    const auto reads = std::make_unique<ParkedRead[]>(options.reads);
    std::size_t readCount = 0;
    // Null for an entry that is not one of the reads: nothing else is started on the handle
    // overlapped, so such an entry is refused, never taken as a read's end.
    auto readOf = [&](const client::Overlapped* overlapped) -> ParkedRead* {
        const auto offset = reinterpret_cast<std::uintptr_t>(overlapped) - reinterpret_cast<std::uintptr_t>(&reads[0].overlapped);
        if (offset >= readCount * sizeof(ParkedRead) || offset % sizeof(ParkedRead) != 0) return nullptr;
        return &reads[offset / sizeof(ParkedRead)];
    };
    std::size_t parked = 0;  // reads whose end the port has still to hand out
    auto park = [&](ParkedRead& read) {
        const NTSTATUS status =
            client::ReadFile(handle, read.buffer.data(), static_cast<ULONG>(read.buffer.size()), read.overlapped);
        // A refused read posts its end too; it is taken below like every other.
        ++parked;
        read.parked = status == STATUS_PENDING || NT_SUCCESS(status);
        waiting.Started();
        if (!read.parked) {
            requestStop("a read was refused with " + shared::StatusText(static_cast<std::uint32_t>(status)), true);
            return false;
        }
        device.Grant(1);
        if (stop.Stopping()) {
            // Parked after a stopper's cancellation, perhaps: cancel again, so that no wait hangs.
            std::lock_guard hold(handleLock);
            (void)client::CancelIo(handle);
        }
        return true;
    };
    for (unsigned i = 0; i < options.reads && port.Ok() && !stop.Stopping(); ++i) {
        reads[i].buffer.resize(readSize);
        ++readCount;
        if (!park(reads[i])) break;
    }

    // Said once every read is parked: from here no frame finds the handle without one.
    if (port.Ok()) waiting.Arm(port.Value());
    err << "capture: " << readCount << " reads of " << readSize << " bytes parked" << std::endl;
    if (!options.readyFile.empty()) {
        std::ofstream ready(options.readyFile);
        ready << "ready\n";
        if (!ready.flush()) requestStop("cannot write the ready file " + options.readyFile, true);
    }
    device.Begin();
    for (const auto& frame : options.sends) {
        const client::IoStatus sent = client::WriteFile(handle, frame.data(), static_cast<ULONG>(frame.size()));
        err << "sent: " << frame.size() << " bytes, " << shared::StatusText(static_cast<std::uint32_t>(sent.status)) << "\n";
        if (!NT_SUCCESS(sent.status)) exitStatus = 1;
    }

    std::uint64_t captured = 0;
    std::uint64_t refused = 0;
    std::uint64_t readTimes = 0;  // from a file: frames found in no entry of fileTimes
    timespec last{};
    FrameLines lines(options.lineTime, options.quiet, options.verbose);
    // The column header only for a reader on a terminal: a pipe gets frame lines alone.
    if (linesToTerminal) {
        if (const std::string header = lines.Header(); !header.empty()) out << header << "\n";
    }
    bool taking = true;  // false once the count is reached or a read failed: the rest are not taken
    std::array<client::CompletionEntry, 256> entries;  // as many as reads can be parked
    while (parked > 0) {
        const std::size_t got =
            client::GetQueuedCompletionStatusEx(port.Value(), entries, std::chrono::milliseconds(1000));
        for (std::size_t e = 0; e < got; ++e) {
            ParkedRead* const found = readOf(entries[e].overlapped);
            if (found == nullptr) continue;
            --parked;
            ParkedRead& read = *found;
            const client::IoStatus io = entries[e].io;
            const bool wasParked = read.parked;
            read.parked = false;
            if (!taking || !wasParked || io.status == STATUS_CANCELLED) continue;
            if (!NT_SUCCESS(io.status) || io.information < 14) {
                requestStop("a read completed with " + shared::StatusText(static_cast<std::uint32_t>(io.status)), true);
                taking = false;
                continue;
            }
            const std::span<const std::uint8_t> frame(read.buffer.data(), io.information);
            timespec at{};
            std::size_t length = frame.size();
            const auto recorded = fileTimes ? fileTimes->Take(frame) : std::nullopt;
            if (recorded) {
                // As the file has it, in order or not.
                at = recorded->at;
                length = std::max<std::size_t>(recorded->length, frame.size());
            } else {
                readTimes += fileTimes ? 1 : 0;
                at = Now();
                if (Earlier(at, last)) at = last;
                last = at;
            }
            const bool admitted = !bpf || bpf->Admits(frame, length);
            if (admitted) {
                ++captured;
                progress.Count();
            }
            if (!admitted) {
                ++refused;
            } else if (writer) {
                if (auto written = writer->Write(frame, length, at); !written) {
                    if (writer->OutputClosed()) {
                        requestStop("the output was closed", false);
                    } else {
                        requestStop(written.message(), true);
                    }
                    taking = false;
                    continue;
                }
            } else {
                out << lines.Line(frame, length, at) << "\n";
                if (options.lineBuffered) out.flush();
                if (!out) {
                    requestStop("the output was closed", false);
                    taking = false;
                    continue;
                }
            }
            if (options.count != 0 && captured >= options.count) {
                requestStop("the count was reached", false);
                taking = false;  // frames past the count are not taken
                waiting.Disarm();
                continue;
            }
            // Once stopping, reads filled before the cancellation still count; the rest come back cancelled.
            if (!stop.Stopping()) (void)park(read);
        }
    }
    waiting.Disarm();
    progress.Stop();
    if (!writer) {
        out.flush();
        out.clear();  // a closed output is said in the summary, not again by the stream
    }

    const OPEN_STATISTICS stats = session->Statistics();
    {
        std::lock_guard hold(handleLock);
        handle = {};
    }
    const DeviceFigures figures = device.Figures();
    if (writer) {
        if (auto closed = writer->Close(); !closed && !writer->OutputClosed()) {
            err << "vesk: " << closed.message() << "\n";
            exitStatus = 1;
        }
    }
    {
        std::lock_guard hold(notesLock);
        for (const auto& note : notes) err << "vesk: " << note << "\n";
    }
    if (readTimes != 0) {
        err << "vesk: " << readTimes << " frames carry the time their read completed, not the file's: no frame the "
            << "file adapter indicated and not yet taken had their bytes\n";
    }
    const std::string reason = stop.Reason();
    if (stop.Failure()) {
        err << "vesk: " << reason << "\n";
        exitStatus = 1;
    }
    shared::CaptureCounts counts;
    counts.captured = captured;
    counts.indicated = stats.FramesIndicated;
    counts.droppedNoRead = stats.FramesDropped;
    // Every frame indicated to the handle was refused by its filter, dropped, or filled a read.
    const std::uint64_t accounted = std::uint64_t{stats.FramesDropped} + stats.ReadsCompleted;
    counts.refusedByAddressFilter = stats.FramesIndicated > accounted ? stats.FramesIndicated - accounted : 0;
    counts.acceptAll = options.acceptAll;
    counts.refusedByExpression = refused;
    counts.expression = bpf != nullptr;
    counts.systemDropped = figures.kernelDropped;
    const std::string destination = options.writePath == "-" ? "standard output" : options.writePath;
    for (const std::string& line : shared::CaptureSummary(counts, destination)) err << line << "\n";
    err << "device: " << figures.received << " frames received, " << figures.kernelDropped
        << " dropped by the kernel; stopped: " << (reason.empty() ? "the input ended" : reason) << "\n";
    if (!session->Finish(err)) exitStatus = 1;
    // Every read has ended (the port handed out each one): nothing is routed to the port any more.
    if (port.Ok()) (void)client::CloseCompletionPort(port.Value());
    return exitStatus;
}

}  // namespace vesk::tools

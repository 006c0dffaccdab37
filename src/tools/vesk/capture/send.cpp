// vesk send: frames from a capture file or the command line written to a handle one after
// another, at a rate or flat out; each refused write is reported with its status.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "frame_file.hpp"
#include "progress.hpp"
#include "session.hpp"
#include "shared/status_names.hpp"
#include "shared/summary.hpp"
#include "stop_signal.hpp"

namespace vesk::tools {

int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err) {
    if (options.device.kind == DeviceChoice::Kind::File) {
        err << "vesk: send goes onto an interface, a TAP device or the simulated adapter, not a file\n";
        return 2;
    }
    std::vector<FileFrame> frames;
    for (const auto& bytes : options.frames) frames.push_back({bytes, {}});
    if (!options.readPath.empty()) {
        auto read = ReadFrames(options.readPath, [&err](const std::string& note) { err << "vesk: " << note << "\n"; });
        if (!read) {
            err << "vesk: " << read.message() << "\n";
            return 1;
        }
        frames = std::move(read).value();
        if (frames.empty()) {
            err << "vesk: file " << options.readPath << ": holds no frames\n";
            return 1;
        }
    }
    if (frames.empty()) {
        err << "vesk: send needs frames: -r FILE or --frame HEX\n";
        return 2;
    }
    // With -r, the file's own timing (times --speed), unless a rate or --flat-out is asked for.
    const bool fileTiming = !options.readPath.empty() && options.rate == 0 && !options.flatOut;
    const auto nanos = [](timespec at) { return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec; };
    const std::int64_t fileStart = nanos(frames.front().at);
    const std::int64_t fileSpan = nanos(frames.back().at) - fileStart;

    std::atomic<bool> interrupted{false};
    StopSignal signal([&] { interrupted.store(true, std::memory_order_release); });
    SessionProblem problem{};
    DeviceSetup setup;
    auto session = Session::Start(
        options.processors, options.device.driverImage, [&] { return OpenDevice(options.device, setup); }, problem);
    if (!session) {
        err << "vesk: " << problem.message << "\n";
        return problem.exitStatus;
    }
    Device& device = session->TheDevice();
    session->DescribeDriver(err);
    err << "send: " << device.Describe() << "\n";
    const client::Handle handle = session->Handle();

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // Read by the progress line's thread as the writes go on.
    std::atomic<std::uint64_t> refused{0};
    ProgressLine progress(terminal, "sent", [&] { return refused.load(std::memory_order_relaxed); });
    const std::uint64_t total = options.count != 0 ? options.count : frames.size();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::uint64_t sent = 0;
    std::uint64_t bytes = 0;
    for (std::uint64_t n = 0; n < total && !interrupted.load(std::memory_order_acquire); ++n) {
        const auto& file = frames[n % frames.size()];
        if (options.rate > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(n) / options.rate)));
        } else if (fileTiming) {
            // A frame's time in the file from its first, each pass through the file after the last.
            const double pass = static_cast<double>(n / frames.size()) * static_cast<double>(fileSpan);
            const double at = pass + static_cast<double>(std::max<std::int64_t>(0, nanos(file.at) - fileStart));
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double, std::nano>(at / options.speed)));
        }
        const auto& frame = file.bytes;
        const client::IoStatus io = client::WriteFile(handle, frame.data(), static_cast<ULONG>(frame.size()));
        if (NT_SUCCESS(io.status)) {
            ++sent;
            bytes += frame.size();
            progress.Count();
        } else {
            refused.fetch_add(1, std::memory_order_relaxed);
            err << "vesk: frame " << n + 1 << " (" << frame.size() << " bytes) refused: "
                << shared::StatusText(static_cast<std::uint32_t>(io.status)) << "\n";
        }
    }
    progress.Stop();
    const OPEN_STATISTICS stats = session->Statistics();
    const std::string deviceProblem = device.Problem();
    err << shared::SendSummary({sent, bytes, refused, interrupted.load()}) << "\n"
        << "counters: BytesSent " << stats.BytesSent << ", SendsIssued " << stats.SendsIssued << ", SendsCompleted "
        << stats.SendsCompleted << "\n";
    if (!deviceProblem.empty()) err << "device: " << deviceProblem << "\n";
    (void)out;
    int exitStatus = refused != 0 ? 1 : 0;
    if (!session->Finish(err)) exitStatus = 1;
    return exitStatus;
}

}  // namespace vesk::tools

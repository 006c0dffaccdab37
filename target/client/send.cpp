// send: the frames of a pcap file or of --frame, written one at a time, each waited for, at a
// rate or flat out. The whole file is read before the first frame goes: a damaged file sends
// nothing and says where it is damaged.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "commands.hpp"
#include "device.hpp"
#include "files.hpp"
#include "shared/pcap_records.hpp"
#include "shared/status_names.hpp"
#include "shared/summary.hpp"
#include "stop.hpp"

namespace vesk::cli {
namespace {

bool ReadFrames(const std::string& path, std::vector<std::vector<std::uint8_t>>& frames) {
    FileSource source;
    if (!source.Open(path)) {
        std::fprintf(stderr, "veskcli: send: %s\n", source.Problem().c_str());
        return false;
    }
    shared::PcapReader reader(source);
    if (!reader.Open()) {
        std::fprintf(stderr, "veskcli: send: %s: %s\n", path.c_str(), reader.Problem().c_str());
        return false;
    }
    shared::PcapRecord record;
    for (;;) {
        switch (reader.Next(record)) {
            case shared::PcapReader::Outcome::Record:
                frames.emplace_back(record.bytes.begin(), record.bytes.end());
                break;
            case shared::PcapReader::Outcome::Skipped:
                std::fprintf(stderr, "veskcli: send: %s: %s\n", path.c_str(), reader.Problem().c_str());
                break;
            case shared::PcapReader::Outcome::End:
                return true;
            case shared::PcapReader::Outcome::Failed:
                std::fprintf(stderr, "veskcli: send: %s: %s; nothing sent\n", path.c_str(), reader.Problem().c_str());
                return false;
        }
    }
}

}  // namespace

int Send(const SendOptions& options) {
    std::vector<std::vector<std::uint8_t>> frames = options.frames;
    if (!options.readPath.empty() && !ReadFrames(options.readPath, frames)) return 1;
    if (frames.empty()) {
        std::fprintf(stderr, "veskcli: send: %s holds no frame\n", options.readPath.c_str());
        return 1;
    }
    std::uint32_t openStatus = 0;
    std::optional<Device> device = Device::Open(&openStatus);
    if (!device) {
        std::fprintf(stderr, "veskcli: %s\n", OpenFailure(openStatus).c_str());
        return 1;
    }
    WatchForStop(nullptr);

    LARGE_INTEGER frequency;
    LARGE_INTEGER begin;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    const std::uint64_t total = options.count != 0 ? options.count : frames.size();
    shared::SendCounts counts;
    for (std::uint64_t n = 0; n < total; ++n) {
        if (StopAsked()) {
            counts.interrupted = true;
            break;
        }
        if (options.rate > 0) {
            // Frame n goes n / rate seconds after the first.
            const double due = static_cast<double>(n) / options.rate;
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            const double elapsed = static_cast<double>(now.QuadPart - begin.QuadPart) / frequency.QuadPart;
            if (due > elapsed) Sleep(static_cast<DWORD>((due - elapsed) * 1000));
        }
        const std::vector<std::uint8_t>& frame = frames[n % frames.size()];
        const IoResult written = Write(device->get(), frame.data(), static_cast<ULONG>(frame.size()));
        if (Succeeded(written.status)) {
            ++counts.sent;
            counts.bytes += frame.size();
        } else {
            ++counts.refused;
            std::fprintf(stderr, "veskcli: send: frame %llu (%lu bytes) refused: %s\n",
                         static_cast<unsigned long long>(n + 1), static_cast<unsigned long>(frame.size()),
                         shared::StatusText(written.status).c_str());
        }
    }
    std::fprintf(stderr, "%s\n", shared::SendSummary(counts).c_str());
    return counts.refused != 0 ? 1 : 0;
}

}  // namespace vesk::cli

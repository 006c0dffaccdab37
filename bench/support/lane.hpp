// One lane of line-rate delivery: an adapter that indicates bursts on its own processor, one
// handle bound to it that receives every frame, and a burst's worth of reads parked on the handle.
// The reads' ends are reaped from a completion port, a burst's worth in one call. A wrong result
// anywhere stops the program with what went wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/completion_port.hpp"
#include "support/burst_source.hpp"
#include "support/sink_adapter.hpp"
#include "testbench/bench.hpp"

namespace vesk::bench {

inline constexpr std::size_t kHeader = 14;
inline constexpr std::size_t kBurst = 64;  // frames per indication work item, and reads kept parked
inline constexpr std::size_t kReadBytes = kHeader + 1500;

[[noreturn]] void Broken(const char* what, unsigned long value);

// `totalBytes` of a broadcast frame, header included.
std::vector<std::uint8_t> BroadcastFrame(std::size_t totalBytes);

// A machine with `processors` processors and the driver loaded, without adapters of its own; with
// `checks` false the verifier's per-call checks are off (to measure what they cost).
testbench::BenchOptions MachineFor(unsigned processors, bool checks = true);

class Lane {
public:
    // Adapter "vesk<index>" on processor `index`; with `parkReads` false no read is ever parked,
    // so every frame is dropped.
    Lane(testbench::Bench& bench, unsigned index, std::size_t frameBytes, bool parkReads);
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // One burst, every frame into the oldest parked read, each read checked and parked again.
    void Burst();
    OPEN_STATISTICS Statistics() { return client_.Statistics(); }

private:
    void Park(std::size_t i);

    const std::size_t frameBytes_;
    const bool parkReads_;
    std::unique_ptr<SinkAdapter> adapter_;
    testbench::VeskClient client_;
    std::optional<BurstSource> source_;
    std::vector<std::uint8_t> buffers_;
    std::array<client::Overlapped, kBurst> overlapped_;
    client::PortHandle port_;
    std::array<client::CompletionEntry, kBurst> reaped_;
};

}  // namespace vesk::bench

// Frames at line rate through the real driver in the stand-in: each adapter indicates bursts of
// frames in one work item on its own processor, as a NIC's deferred procedure call does, into
// reads the client keeps parked on its handle. Figures: frames/s into parked reads for 64- and
// 1514-byte frames on one processor, the aggregate over 1 to 8 adapters each on its own processor,
// the frames that find no read (dropped and counted), and memcpy of the same frames as the bound
// a copying receive path can reach. Rates are by the wall clock (the client and the processor
// threads share the work), each with the CPU time the whole process spent per frame beside it
// ("cpu_ns/frame": client, processor and every other thread), the figure set against a Linux
// receiver's CPU per frame. Every figure of the driver comes twice: with the stand-in's verifier
// checks on (checks:1, as every test runs) and off (checks:0), to show what checking costs. Every
// read's result is checked either way; a wrong one stops the program.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lane.hpp"

namespace vesk::bench {
namespace {


// User and system time of every thread of the process so far.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `cpuSeconds`: the process's CPU time over the timed loop.
void ReportFrames(benchmark::State& state, std::size_t frames, std::size_t frameBytes, double cpuSeconds) {
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(frames * frameBytes));
    state.counters["ns/frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_ns/frame"] = frames == 0 ? 0 : cpuSeconds * 1e9 / static_cast<double>(frames);
}

bool Checks(const benchmark::State& state) { return state.range(1) != 0; }

// Args: frame bytes (header included), verifier checks. One adapter, one processor.
void BM_DeliveryIntoParkedReads(benchmark::State& state) {
    const auto frameBytes = static_cast<std::size_t>(state.range(0));
    testbench::Bench bench(MachineFor(1, Checks(state)));
    double cpu = 0;
    {
        Lane lane(bench, 0, frameBytes, true);
        const double cpuBefore = ProcessCpuSeconds();
        for (auto _ : state) lane.Burst();
        cpu = ProcessCpuSeconds() - cpuBefore;
        const OPEN_STATISTICS stats = lane.Statistics();
        if (stats.FramesDropped != 0) Broken("frames were dropped with reads parked", stats.FramesDropped);
    }
    ReportFrames(state, state.iterations() * kBurst, frameBytes, cpu);
}

// Args: frame bytes, verifier checks. Frames that pass the filter and find no read: dropped, counted.
void BM_DroppedWithNoRead(benchmark::State& state) {
    const auto frameBytes = static_cast<std::size_t>(state.range(0));
    testbench::Bench bench(MachineFor(1, Checks(state)));
    double cpu = 0;
    {
        Lane lane(bench, 0, frameBytes, false);
        const double cpuBefore = ProcessCpuSeconds();
        for (auto _ : state) lane.Burst();
        cpu = ProcessCpuSeconds() - cpuBefore;
        const OPEN_STATISTICS stats = lane.Statistics();
        if (stats.FramesDropped != static_cast<ULONG>(state.iterations() * kBurst)) {
            Broken("frames were not counted as dropped", stats.FramesDropped);
        }
    }
    ReportFrames(state, state.iterations() * kBurst, frameBytes, cpu);
}

// Args: processors, verifier checks; one adapter and one handle each, 64-byte frames; each lane's
// client runs in its own thread. One iteration is kRounds bursts on every lane at once, timed by the wall clock.
void BM_DeliveryAcrossProcessors(benchmark::State& state) {
    constexpr std::size_t kRounds = 32;
    constexpr std::size_t kFrameBytes = 64;
    const auto processors = static_cast<unsigned>(state.range(0));
    testbench::Bench bench(MachineFor(processors, Checks(state)));
    std::vector<std::unique_ptr<Lane>> lanes;
    for (unsigned i = 0; i < processors; ++i) lanes.push_back(std::make_unique<Lane>(bench, i, kFrameBytes, true));

    std::barrier sync(static_cast<std::ptrdiff_t>(processors + 1));
    bool stop = false;  // written before the start barrier of the round that reads it
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < processors; ++i) {
        clients.emplace_back([&, i] {
            for (;;) {
                sync.arrive_and_wait();
                if (stop) return;
                for (std::size_t r = 0; r < kRounds; ++r) lanes[i]->Burst();
                sync.arrive_and_wait();
            }
        });
    }
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    stop = true;
    sync.arrive_and_wait();
    for (auto& client : clients) client.join();
    lanes.clear();
    ReportFrames(state, state.iterations() * kRounds * kBurst * processors, kFrameBytes, cpu);
}

// Arg: frame bytes. The copy a receive path cannot avoid: each frame into the next of kBurst
// read-sized buffers, as the driver fills parked reads.
void BM_MemcpyFrames(benchmark::State& state) {
    const auto frameBytes = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> frame = BroadcastFrame(frameBytes);
    std::vector<std::uint8_t> buffers(kBurst * kReadBytes);
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBurst; ++i) {
            std::memcpy(buffers.data() + i * kReadBytes, frame.data(), frameBytes);
        }
        benchmark::DoNotOptimize(buffers.data());
        benchmark::ClobberMemory();
    }
    ReportFrames(state, state.iterations() * kBurst, frameBytes, ProcessCpuSeconds() - cpuBefore);
}

BENCHMARK(BM_DeliveryIntoParkedReads)
    ->ArgNames({"bytes", "checks"})
    ->ArgsProduct({{64, 1514}, {1, 0}})
    ->UseRealTime();
BENCHMARK(BM_DroppedWithNoRead)->ArgNames({"bytes", "checks"})->ArgsProduct({{64}, {1, 0}})->UseRealTime();
BENCHMARK(BM_DeliveryAcrossProcessors)
    ->ArgNames({"processors", "checks"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 0}})
    ->UseManualTime();
BENCHMARK(BM_MemcpyFrames)->ArgNames({"bytes"})->Arg(64)->Arg(1514);

}  // namespace
}  // namespace vesk::bench

BENCHMARK_MAIN();

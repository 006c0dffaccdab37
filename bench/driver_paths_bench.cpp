// The driver's hot paths, measured through the real driver in the stand-in: a parked read filled
// from the lookahead and parked again, a read filled by a transfer, a write the adapter completes
// at once, a statistics request, and a frame that finds no read. Every benchmark reports heap
// allocations per operation (operator new calls on any thread, allocs/op) and, where an operation
// has two halves, the allocations of each: the receive side (indication to completed read) and
// the request side (the read issued again). Each runs with the stand-in's verifier checks on
// (checks:1) and off (checks:0).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/sink_adapter.hpp"
#include "testbench/bench.hpp"

namespace vesk::bench {
namespace {

constexpr std::size_t kHeader = 14;

[[noreturn]] void Broken(const char* what, unsigned long value) {
    std::fprintf(stderr, "bench_driver: %s (0x%08lX)\n", what, value);
    std::abort();
}

// A machine with the driver loaded, one sink adapter "vesk0" and one handle that receives every
// frame (promiscuous) and whose filter admits broadcasts; the benchmark's argument says whether
// the verifier's checks are on.
class Rig {
public:
    explicit Rig(const benchmark::State& state) {
        testbench::BenchOptions options;
        options.adapter.reset();
        options.machine.verifierChecks = state.range(0) != 0;
        bench_.emplace(options);
        SinkAdapterOptions sink;
        sink.adapter.deviceName = u"\\Device\\vesk0";
        auto created = SinkAdapter::Create(sink);
        if (!created.ok()) Broken("the sink adapter did not register", 0);
        adapter_ = std::move(created).value();
        auto opened = bench_->OpenHandle();
        if (!opened.Ok()) Broken("the open failed", static_cast<unsigned long>(opened.Status()));
        client_ = testbench::VeskClient(opened.Value());
        const NTSTATUS filter = client_.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS);
        if (filter != STATUS_SUCCESS)
            Broken("setting the packet filter failed", static_cast<unsigned long>(filter));
        frames_.emplace(adapter_->Port());
    }
    ~Rig() {
        frames_.reset();
        client_.Close();
        adapter_.reset();
        bench_.reset();
    }

    testbench::VeskClient& Client() { return client_; }
    FrameSource& Frames() { return *frames_; }

private:
    std::optional<testbench::Bench> bench_;
    std::unique_ptr<SinkAdapter> adapter_;
    testbench::VeskClient client_;
    std::optional<FrameSource> frames_;
};

std::vector<std::uint8_t> BroadcastFrame(std::size_t dataBytes) {
    std::vector<std::uint8_t> frame(kHeader + dataBytes);
    for (std::size_t i = 0; i < 6; ++i) frame[i] = 0xFF;
    for (std::size_t i = 6; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    return frame;
}

void ParkRead(Rig& rig, std::vector<std::uint8_t>& buffer, client::Overlapped& overlapped) {
    const NTSTATUS started = rig.Client().ReadAsync(buffer, overlapped);
    if (started != STATUS_PENDING) Broken("a read was not parked", static_cast<unsigned long>(started));
}

void ReportAllocations(benchmark::State& state, const char* name, std::uint64_t allocations) {
    state.counters[name] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// One frame into one parked read, then the read parked again; `dataBytes` decides whether the
// lookahead (256 bytes) holds the frame or the adapter transfers it.
void ReadLoop(benchmark::State& state, std::size_t dataBytes) {
    Rig rig(state);
    const std::vector<std::uint8_t> frame = BroadcastFrame(dataBytes);
    std::vector<std::uint8_t> buffer(kHeader + 1500);
    client::Overlapped overlapped;
    ParkRead(rig, buffer, overlapped);
    std::uint64_t receiveAllocations = 0, requestAllocations = 0;
    for (auto _ : state) {
        const std::uint64_t start = Allocations();
        if (rig.Frames().Indicate(frame) != 1) Broken("a frame reached no binding", 0);
        const client::IoStatus io = overlapped.Result();
        if (io.status != STATUS_SUCCESS || io.information != frame.size()) {
            Broken("a read was not filled with the frame", static_cast<unsigned long>(io.status));
        }
        const std::uint64_t delivered = Allocations();
        ParkRead(rig, buffer, overlapped);
        requestAllocations += Allocations() - delivered;
        receiveAllocations += delivered - start;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    ReportAllocations(state, "allocs/op", receiveAllocations + requestAllocations);
    ReportAllocations(state, "receive_allocs/op", receiveAllocations);
    ReportAllocations(state, "read_request_allocs/op", requestAllocations);
    rig.Client().CancelIo();
    overlapped.Wait();
}

void BM_ReadFilledFromLookahead(benchmark::State& state) { ReadLoop(state, 46); }
void BM_ReadFilledByTransfer(benchmark::State& state) { ReadLoop(state, 1000); }

void BM_WriteCompletedAtOnce(benchmark::State& state) {
    Rig rig(state);
    const std::vector<std::uint8_t> frame = BroadcastFrame(46);
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t start = Allocations();
        const client::IoStatus io = rig.Client().Write(frame);
        allocations += Allocations() - start;
        if (io.status != STATUS_SUCCESS) Broken("a write failed", static_cast<unsigned long>(io.status));
    }
    state.SetItemsProcessed(state.iterations());
    ReportAllocations(state, "allocs/op", allocations);
}

void BM_StatisticsRequest(benchmark::State& state) {
    Rig rig(state);
    std::array<std::uint8_t, OPEN_STATISTICS_SIZE> buffer{};
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t start = Allocations();
        const client::IoStatus io = rig.Client().Control(IOCTL_GET_STATISTICS, buffer, buffer);
        allocations += Allocations() - start;
        if (io.status != STATUS_SUCCESS || io.information != OPEN_STATISTICS_SIZE) {
            Broken("a statistics request failed", static_cast<unsigned long>(io.status));
        }
    }
    state.SetItemsProcessed(state.iterations());
    ReportAllocations(state, "allocs/op", allocations);
}

// The raw receive path of a frame that passes the filter and finds no read: counted as dropped.
void BM_FrameDroppedWithNoRead(benchmark::State& state) {
    Rig rig(state);
    const std::vector<std::uint8_t> frame = BroadcastFrame(46);
    const std::span<const std::uint8_t> bytes(frame);
    const ndis::RawFrame raw{
        bytes.first(kHeader), bytes.subspan(kHeader), static_cast<UINT>(frame.size() - kHeader), {}};
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t start = Allocations();
        if (rig.Frames().IndicateRaw(raw) != 1) Broken("a frame reached no binding", 0);
        allocations += Allocations() - start;
    }
    const OPEN_STATISTICS stats = rig.Client().Statistics();
    if (stats.FramesDropped != static_cast<ULONG>(state.iterations())) {
        Broken("frames were not counted as dropped", stats.FramesDropped);
    }
    state.SetItemsProcessed(state.iterations());
    ReportAllocations(state, "allocs/op", allocations);
}

BENCHMARK(BM_ReadFilledFromLookahead)->ArgNames({"checks"})->Arg(1)->Arg(0);
BENCHMARK(BM_ReadFilledByTransfer)->ArgNames({"checks"})->Arg(1)->Arg(0);
BENCHMARK(BM_WriteCompletedAtOnce)->ArgNames({"checks"})->Arg(1)->Arg(0);
BENCHMARK(BM_StatisticsRequest)->ArgNames({"checks"})->Arg(1)->Arg(0);
BENCHMARK(BM_FrameDroppedWithNoRead)->ArgNames({"checks"})->Arg(1)->Arg(0);

}  // namespace
}  // namespace vesk::bench

BENCHMARK_MAIN();

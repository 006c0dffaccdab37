/*
 * Sets up and drives one benchmark lane. The constructor registers a sink adapter, opens a handle
 * bound to it, ties the handle to a completion port and parks a burst's worth of reads; Burst then
 * indicates frames, reaps the finished reads and parks each again. A read, its overlapped and its
 * slice of buffers_ share one index. Failed checks go to Broken, which ends the process.
 */
#include "support/lane.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vesk::bench {

void Broken(const char* what, unsigned long value) {
    std::fprintf(stderr, "bench: %s (0x%08lX)\n", what, value);
    std::abort();
}

std::vector<std::uint8_t> BroadcastFrame(std::size_t totalBytes) {
    std::vector<std::uint8_t> frame(totalBytes);
    for (std::size_t i = 0; i < 6 && i < frame.size(); ++i) frame[i] = 0xFF;
    // The index is cut to a byte, so the pattern repeats every 256 bytes: byte 6 holds 0x06 and
    // byte 256 holds 0x00.
    for (std::size_t i = 6; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    return frame;
}

testbench::BenchOptions MachineFor(unsigned processors, bool checks) {
    testbench::BenchOptions options;
    options.machine.processors = processors;
    options.machine.verifierChecks = checks;
    options.adapter.reset();
    return options;
}

Lane::Lane(testbench::Bench& bench, unsigned index, std::size_t frameBytes, bool parkReads)
    : frameBytes_(frameBytes), parkReads_(parkReads) {
    // The index becomes a single character, so it has to be 0 to 9 to give a digit: 3 gives
    // "vesk3".
    const std::u16string name = u"vesk" + std::u16string(1, static_cast<char16_t>(u'0' + index));
    SinkAdapterOptions sink;
    sink.adapter.deviceName = u"\\Device\\" + name;
    // The whole frame in the lookahead, as a NIC indicating complete frames gives it.
    sink.adapter.lookaheadSize = 1500;
    auto created = SinkAdapter::Create(sink);
    if (!created.ok()) Broken("a sink adapter did not register", index);
    adapter_ = std::move(created).value();
    // OpenHandle takes no adapter name, so the binding has to be set before it is called.
    bench.SetNicBinding(name);
    auto opened = bench.OpenHandle();
    if (!opened.Ok()) Broken("the open failed", static_cast<unsigned long>(opened.Status()));
    client_ = testbench::VeskClient(opened.Value());
    const NTSTATUS filter = client_.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS);
    if (filter != STATUS_SUCCESS) Broken("setting the packet filter failed", static_cast<unsigned long>(filter));
    auto port = client::CreateIoCompletionPort(client_.Handle(), client::PortHandle{}, index);
    if (!port.Ok()) Broken("the completion port was not made", static_cast<unsigned long>(port.Status()));
    port_ = port.Value();
    source_.emplace(adapter_->Port(), index, BroadcastFrame(frameBytes), kBurst);
    // Sized before the first Park and not resized afterwards, because parked reads hold spans into
    // it: 64 reads of 1514 bytes take 96896 bytes.
    buffers_.assign(kBurst * kReadBytes, 0);
    if (parkReads_) {
        for (std::size_t i = 0; i < kBurst; ++i) Park(i);
    }
}

// Cancels the reads and waits for each to end before the buffers and overlappeds they use are
// freed. The source goes before the adapter because it holds a reference to the adapter's port.
Lane::~Lane() {
    client_.CancelIo();
    for (auto& overlapped : overlapped_) overlapped.Wait();
    source_.reset();
    client_.Close();
    (void)client::CloseCompletionPort(port_);
    adapter_.reset();
}

void Lane::Burst() {
    // Indicate returns a sum over the frames, so 64 means 64 frames times the lane's one binding.
    if (source_->Indicate() != kBurst) Broken("a frame reached no binding", 0);
    if (!parkReads_) return;
    // Every read was filled inside the burst's work item: the port holds all their ends.
    const std::size_t reaped = client::GetQueuedCompletionStatusEx(port_, reaped_, std::chrono::milliseconds(0));
    if (reaped != kBurst) Broken("reads' ends missing from the completion port", reaped);
    for (const client::CompletionEntry& entry : reaped_) {
        if (entry.io.status != STATUS_SUCCESS || entry.io.information != frameBytes_) {
            Broken("a read was not filled with the frame", static_cast<unsigned long>(entry.io.status));
        }
        // The entry's pointer gives the read's index by its distance from the array's start: the
        // sixth overlapped gives 5, whose buffer starts at byte 7570.
        Park(static_cast<std::size_t>(entry.overlapped - overlapped_.data()));
    }
}

void Lane::Park(std::size_t i) {
    const NTSTATUS started =
        client_.ReadAsync(std::span(buffers_).subspan(i * kReadBytes, kReadBytes), overlapped_[i]);
    if (started != STATUS_PENDING) Broken("a read was not parked", static_cast<unsigned long>(started));
}

}  // namespace vesk::bench

/*
 * Builds recognizable frames and untouched read buffers, runs the driver's receive handler, and
 * times a cancellation to fall just before a request is dispatched. A test's frame normally goes
 * from Frame through the rig's adapter to the driver, and the status the handler returned comes
 * back once delivery is over; FrameId then tells from a read's buffer which frame filled it.
 * CallReceiveHandler bypasses the adapter and enters the handler directly. The cancelling
 * scheduler is armed by the thread about to send a request, acts once, and otherwise leaves
 * scheduling to the one it wraps.
 */
#include "receive/support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "testbench/processors.hpp"

namespace vesk::receive_test {

std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source, std::size_t dataLength,
                                std::uint32_t id) {
    std::vector<std::uint8_t> frame(kHeader + dataLength);
    std::memcpy(frame.data(), destination.data(), 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    for (std::size_t i = 0; i < dataLength; ++i) {
        // The id goes low byte first, then each byte is the low 8 bits of id * 31 + i * 7. For id
        // 1 the data begins 01 00 00 00, and byte 4 is 31 + 28 = 59. Under 4 data bytes the id is
        // cut short.
        frame[kHeader + i] = static_cast<std::uint8_t>(i < 4 ? id >> (8 * i) : id * 31 + i * 7);
    }
    return frame;
}

std::uint32_t FrameId(std::span<const std::uint8_t> frame) {
    std::uint32_t id = 0;
    // Stops at the end of a short frame and leaves the absent high bytes zero, so a span with no
    // data gives 0. A buffer still holding only the fill value gives 0xEEEEEEEE.
    for (std::size_t i = 0; i < 4 && kHeader + i < frame.size(); ++i) {
        id |= static_cast<std::uint32_t>(frame[kHeader + i]) << (8 * i);
    }
    return id;
}

std::vector<std::uint8_t> ReadBuffer(std::size_t length) { return std::vector<std::uint8_t>(length, kUntouched); }

bool Eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The condition is tested before the clock, so one that already holds succeeds at once. The
    // limit applies between calls; it cannot interrupt a condition that blocks.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// An unordered snapshot: an exact comparison means something only when no other thread is changing
// the count.
LONG PendingHolds(POPEN_CONTEXT open) { return ReadNoFence(&open->PendingCount); }

NDIS_STATUS CallReceiveHandler(POPEN_CONTEXT open, std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> lookahead, UINT lookaheadSize, UINT packetSize) {
    NDIS_STATUS status = STATUS_PENDING;
    // A MacReceiveContext of its own: no transfer is good from this call.
    void* receiveContext = &status;
    // The lambda captures locals by reference, which is sound because RunAndWait does not return
    // before it has run. The two sizes are passed on as given, unrelated to the length of
    // `lookahead`.
    testbench::ProcessorWork call([&] {
        status = ReceiveIndication(open, receiveContext, const_cast<std::uint8_t*>(header.data()),
                                   static_cast<UINT>(header.size()), const_cast<std::uint8_t*>(lookahead.data()),
                                   lookaheadSize, packetSize);
    });
    call.RunAndWait(0);
    return status;
}

// ---------------------------------------------------------------------------------------------


// ---------------------------------------------------------------------------------------------

namespace {

testbench::BenchOptions RigOptions(unsigned processors) {
    testbench::BenchOptions options;
    options.machine.processors = processors;
    options.adapter.reset();  // added with its own lookahead size
    return options;
}

}  // namespace

// Members are built in declaration order: the adapter has to be on the bench before a handle can
// be opened on it. Destruction runs in reverse, so the client goes before the bench.
Rig::Rig(UINT lookaheadSize, unsigned processors)
    : bench(RigOptions(processors)),
      adapter(bench.AddAdapter(u"vesk0", [lookaheadSize] {
          ndis::AdapterOptions options;
          options.lookaheadSize = lookaheadSize;
          return options;
      }())),
      client(bench.Open()) {
    if (client.SetPacketFilter(kPromiscuous) != STATUS_SUCCESS) {
        throw std::runtime_error("Rig: the packet filter could not be set");
    }
}

namespace {

NDIS_STATUS OneStatus(adapters::ScriptedAdapter& adapter, unsigned reached) {
    std::vector<NDIS_STATUS> statuses = adapter.TakeReceiveStatuses();
    if (reached != 1 || statuses.size() != 1) {
        ADD_FAILURE() << "the frame reached " << reached << " bindings and the driver's handler returned "
                      << statuses.size() << " statuses; one of each was expected";
        // ADD_FAILURE does not end the test, so some value must still be returned.
        return STATUS_PENDING;
    }
    return statuses.front();
}

}  // namespace

NDIS_STATUS Rig::Indicate(std::span<const std::uint8_t> frame) {
    auto reached = adapter.IndicateAndWait(frame);
    if (!reached) throw std::runtime_error("Rig: indication refused: " + reached.message());
    return OneStatus(adapter, reached.value());
}

NDIS_STATUS Rig::IndicateRaw(const adapters::RawIndication& frame) {
    auto id = adapter.IndicateRaw(frame);
    if (!id) throw std::runtime_error("Rig: raw indication refused: " + id.message());
    // The wait is an argument, so it finishes before OneStatus collects the statuses.
    return OneStatus(adapter, adapter.WaitDelivered(id.value()));
}

// ---------------------------------------------------------------------------------------------


// ---------------------------------------------------------------------------------------------

CancelAtDispatch::CancelAtDispatch() : base_(nt::sched::Current()) { nt::sched::Install(this); }

CancelAtDispatch::~CancelAtDispatch() { nt::sched::Install(nullptr); }

void CancelAtDispatch::Arm(client::Handle handle) {
    fired_.store(false, std::memory_order_release);
    handle_.store(handle.value, std::memory_order_release);
    // Stored last because it is the switch: by the time Point can match this thread, the handle is
    // in place and the earlier result is cleared.
    armedThread_.store(std::this_thread::get_id(), std::memory_order_release);
}

void CancelAtDispatch::Point(nt::sched::Site site) noexcept {
    if (site == nt::sched::Site::Dispatch) {
        std::thread::id self = std::this_thread::get_id();
        // Only the arming thread matches, and the exchange disarms before cancelling, so a
        // Dispatch point reached inside CancelIo cannot cancel again. `self` is a local copy
        // because a failed exchange overwrites it.
        if (armedThread_.compare_exchange_strong(self, std::thread::id{}, std::memory_order_acq_rel)) {
            // The request is built and on its file object, and its dispatch routine has not run.
            (void)client::CancelIo(client::Handle{handle_.load(std::memory_order_acquire)});
            // Set after CancelIo has returned; its status is discarded, so this does not say that
            // a request was found.
            fired_.store(true, std::memory_order_release);
        }
    }
    // Runs for each site, cancelled or not. base_ was read before this object was installed; read
    // afterwards, it would be this object and the call would recurse.
    base_.Point(site);
}

}  // namespace vesk::receive_test

// Helpers for the frame reception scenarios: frames that say which they are, a rig of one machine
// with one adapter and one promiscuous handle (the adapter keeps what the driver's receive handler
// returned to NDIS), a reference on a handle's file object through which requests still
// reach the driver after its last handle is closed, and a scheduler that cancels a read just
// before it reaches the driver.
#pragma once

#include <ndis.h>
#include <ntddk.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adapters/scripted/scripted_adapter.hpp"
#include "client/client.hpp"
#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"
#include "testbench/driver_record.hpp"
#include "testbench/held_file.hpp"
#include "testbench/vesk_client.hpp"
#include "vesx.h"

namespace vesk::receive_test {

using testbench::MacAddress;

inline constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr MacAddress kZero{0, 0, 0, 0, 0, 0};
inline constexpr MacAddress kStation{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};  // set on the handle
inline constexpr MacAddress kPeer{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};     // the other end
inline constexpr MacAddress kStranger{0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
inline constexpr ULONG kPromiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;
inline constexpr std::size_t kHeader = ETHERNET_HEADER_SIZE;
// Bytes of a read buffer the driver has not written keep this value.
inline constexpr std::uint8_t kUntouched = 0xEE;

// A frame: destination, source, type 0x0800, then `dataLength` data bytes that begin with `id`
// (4 bytes, little-endian, when there is room) and go on with a pattern made from the id.
std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source, std::size_t dataLength,
                                std::uint32_t id = 0);

// The id a frame built by Frame carries in its data, when a read holds at least 4 data bytes.
std::uint32_t FrameId(std::span<const std::uint8_t> frame);

// A read buffer of `length` bytes, all kUntouched.
std::vector<std::uint8_t> ReadBuffer(std::size_t length);

// Polls `condition` until it holds; false when it still does not after a minute, so that a fault
// fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& condition);

// The driver's record of an open handle (its file object's FsContext) and its gate's holds.
using vesk::testbench::ContextOf;
LONG PendingHolds(POPEN_CONTEXT open);

// Calls the driver's receive handler itself on processor 0 at DISPATCH_LEVEL, as NDIS would, with
// sizes that need not match the buffers: for sizes no real buffer can have. Returns its status.
NDIS_STATUS CallReceiveHandler(POPEN_CONTEXT open, std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> lookahead, UINT lookaheadSize, UINT packetSize);

// A machine with one adapter ("vesk0", with the lookahead size given) and one handle bound to it
// whose packet filter is promiscuous, so NDIS passes the handle every frame and the driver's own
// filter alone decides. Tests declare their read buffers and Overlapped records before the rig:
// when an assertion ends a test early, the rig closes the handle first, which completes its parked
// reads, so that no Overlapped waits for ever on destruction.
struct Rig {
    explicit Rig(UINT lookaheadSize = 256, unsigned processors = 2);

    testbench::Bench bench;
    adapters::ScriptedAdapter& adapter;
    testbench::VeskClient client;

    // Indicates `frame` and waits until it has been delivered; the status the driver returned.
    NDIS_STATUS Indicate(std::span<const std::uint8_t> frame);
    NDIS_STATUS IndicateRaw(const adapters::RawIndication& frame);
};

// A reference on a handle's file object that outlives the handle (see testbench/held_file.hpp).
using FileRef = testbench::HeldFile;

// A free-running scheduler that cancels the requests of a file object at the moment the next
// request of the arming thread is about to reach the driver: the request is then already cancelled
// when its dispatch routine starts. Install it before the machine is built and destroy it after.
class CancelAtDispatch final : public nt::sched::Scheduler {
public:
    CancelAtDispatch();
    ~CancelAtDispatch() override;
    CancelAtDispatch(const CancelAtDispatch&) = delete;
    CancelAtDispatch& operator=(const CancelAtDispatch&) = delete;

    // The calling thread's next request is cancelled (CancelIo on `handle`) just before dispatch.
    void Arm(client::Handle handle);
    // Whether the armed cancellation has happened.
    bool Fired() const noexcept { return fired_.load(std::memory_order_acquire); }

    void Point(nt::sched::Site site) noexcept override;
    void Spin(const void* on) noexcept override { base_.Spin(on); }
    void SpinUntil(const void* on, bool (*ready)(void*), void* context) noexcept override {
        base_.SpinUntil(on, ready, context);
    }
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
              void* context) noexcept override {
        base_.Wait(lock, cv, ready, context);
    }
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, bool (*ready)(void*),
                   void* context, std::chrono::steady_clock::time_point deadline) noexcept override {
        return base_.WaitUntil(lock, cv, ready, context, deadline);
    }
    void Wake(std::condition_variable& cv) noexcept override { base_.Wake(cv); }
    std::thread Spawn(std::string name, std::function<void()> body) override {
        return base_.Spawn(std::move(name), std::move(body));
    }
    void Join(std::thread& thread) noexcept override { base_.Join(thread); }
    unsigned Choose(unsigned choices) noexcept override { return base_.Choose(choices); }

private:
    nt::sched::Scheduler& base_;
    std::atomic<std::thread::id> armedThread_{};
    std::atomic<std::uint32_t> handle_{0};
    std::atomic<bool> fired_{false};
};

}  // namespace vesk::receive_test

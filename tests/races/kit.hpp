// What race scenarios are built from: frames that say which they are, a handle's record seen from
// outside, a thread that finishes what pends at the adapter, plans chosen by the seed, and a look
// at the counters when the close request arrives.
#pragma once

#include <ndis.h>
#include <ntddk.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "adapters/scripted/scripted_adapter.hpp"
#include "client/client.hpp"
#include "sweep.hpp"
#include "vesx.h"

namespace vesk::races {

using Address = std::array<std::uint8_t, 6>;

inline constexpr Address kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr Address kPeer{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};     // the source of test frames
inline constexpr Address kStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // the scripted adapter's own
inline constexpr ULONG kPromiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;
inline constexpr std::size_t kHeader = ETHERNET_HEADER_SIZE;

// A frame that names itself: destination, source, a type, then `dataLength` data bytes that begin
// with the frame's id (4 bytes, little-endian) and go on with a pattern made from the id.
std::vector<std::uint8_t> Frame(const Address& destination, const Address& source, std::uint32_t id,
                                std::size_t dataLength);

// What a completed read holds: the id of the frame in it, if its bytes are exactly the start of
// that frame as built by Frame (header, then the first Information - 14 data bytes).
struct ReadContent {
    bool wellFormed = false;
    std::uint32_t id = 0;
};
ReadContent Inspect(std::span<const std::uint8_t> buffer, ULONG_PTR information, const Address& destination,
                    const Address& source, std::size_t dataLength);

// A link-speed query in the driver's OID buffer, and the value an answered one holds.
std::vector<std::uint8_t> LinkSpeedQuery();
ULONG QueriedValue(const std::vector<std::uint8_t>& oid);

// A busy handle's requests: two reads of 214 bytes, two writes (frames 50 and 51 from the
// station), a link-speed query and a reset, each group issued from a worker of its own
// ("reader", "writer", "controller") while `alongside` runs on the calling thread. IssueWhile
// returns once `alongside` has returned and every worker has issued what it issues.
struct BusyRequests {
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kHeader + 200),
                                            std::vector<std::uint8_t>(kHeader + 200)};
    client::Overlapped reads[2];
    NTSTATUS readIssued[2] = {};
    const std::vector<std::uint8_t> frames[2] = {Frame(kPeer, kStation, 50, 46), Frame(kPeer, kStation, 51, 64)};
    client::Overlapped writes[2];
    NTSTATUS writeIssued[2] = {};
    std::vector<std::uint8_t> oid = LinkSpeedQuery();
    client::IoStatus queried;
    NTSTATUS resetStatus = STATUS_PENDING;

    void IssueWhile(client::Handle handle, const std::function<void()>& alongside);
};

// Opens a handle and sets its binding's packet filter to promiscuous; empty (and the run failed)
// when either does not succeed.
std::optional<testbench::VeskClient> OpenReceiving(Run& run);

// Gives up the processor until another thread has made progress, as a loop that polls for
// something another thread must do has to in a seeded run.
void Yield();
// A point at which the scheduler may let another thread run; nothing is waited for.
void Pause();

// A plan for an adapter operation drawn from the seed: at once, before return on some processor,
// or pended for a Completer to finish, each with `status` (none: the operation's own, for a
// request the status of the adapter's answer).
adapters::Plan ChoosePlan(Run& run, std::optional<NDIS_STATUS> status = std::nullopt, bool mayPend = true);

// A thread that finishes every operation that pends at the adapter, oldest first, on processors
// the seed picks, with the status given for its kind (the operation's own unless told otherwise),
// until it is stopped.
class Completer {
public:
    Completer(Run& run, adapters::ScriptedAdapter& adapter);
    ~Completer();
    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;

    void SetStatus(adapters::Op op, NDIS_STATUS status);
    // Called on the completer's thread just before it finishes an operation of kind `op`. Set it
    // before anything can pend.
    void OnComplete(std::function<void(adapters::Op op)> hook) { onComplete_ = std::move(hook); }
    // Goes on until every file object is gone, so that a close still to be sent, which may pend,
    // is finished too; then ends the thread. Call it once every handle is closed.
    void Stop();

private:
    void Loop();

    Run& run_;
    adapters::ScriptedAdapter& adapter_;
    std::array<std::atomic<NDIS_STATUS>, adapters::kOpCount> status_{};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};
    std::function<void(adapters::Op)> onComplete_;
    std::optional<Worker> worker_;  // last: started once the rest is set up
};

// The handle's counters as they stood when the close request reached the driver: by then every
// request of the handle has completed, so the counters that requests change are final.
class CloseWatch {
public:
    explicit CloseWatch(PDRIVER_OBJECT driver);
    ~CloseWatch();
    CloseWatch(const CloseWatch&) = delete;
    CloseWatch& operator=(const CloseWatch&) = delete;

    bool Seen() const;
    OPEN_STATISTICS Counters() const;

private:
    PDRIVER_OBJECT driver_;
    PDRIVER_DISPATCH original_;
};

// Counts the read, write and device-control dispatch routines running at the moment, by standing
// in front of the driver's (or whatever routines are installed when it is made).
class DispatchCount {
public:
    explicit DispatchCount(PDRIVER_OBJECT driver);
    ~DispatchCount();
    DispatchCount(const DispatchCount&) = delete;
    DispatchCount& operator=(const DispatchCount&) = delete;
    int Running() const;

private:
    PDRIVER_OBJECT driver_;
};

// The counters a handle's statistics request reports, read through the driver.
OPEN_STATISTICS Statistics(testbench::VeskClient& client, Run& run);

}  // namespace vesk::races

// NDIS's record of one registered adapter: its options, the list of its bindings with their
// handler-call counts, its multicast list and counters, and its indications.
#pragma once

#include <ndis.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ndis/adapter.hpp"
#include "ndis/core/guarded.hpp"

namespace vesk::ndis {

namespace detail {

// Guarded by the adapter's lock, together with the lock-guarded fields of its bindings.
struct AdapterShared {
    Binding* first = nullptr;  // the adapter's bindings in order of opening, until retired
    Binding* last = nullptr;
    std::vector<MacAddress> multicast;
    unsigned indicationsInFlight = 0;
    // Protocol handler calls of the adapter's bindings under way, retired bindings' included: the
    // record must outlive them, so its removal waits for this to be 0.
    unsigned handlersInFlight = 0;
};

// For reports of a wait that lasts too long; under the lock. Each binding with its state and the
// handler calls it has running, then the adapter's indications and handler calls under way.
std::string DescribeBinding(const Binding& binding);
std::string DescribeAdapter(const AdapterShared& shared);

}  // namespace detail

class AdapterRecord {
public:
    AdapterRecord(Adapter& adapter, const AdapterOptions& options, std::uint64_t generation);

    // The simulated adapter's operations; after a deregistration that left bindings behind, a
    // stand-in that finishes everything at once (failing all but closes).
    Adapter& Ops() const noexcept { return *ops_.load(std::memory_order_acquire); }
    void Orphan() noexcept;

    const AdapterOptions options;
    const std::uint64_t generation;  // the machine it was registered on
    const std::u16string upperName;  // deviceName in upper case, for lookups
    detail::Guarded<detail::AdapterShared> shared;
    std::atomic<bool> connected;
    std::atomic<ULONG> sendsSucceeded{0};
    std::atomic<ULONG> sendsFailed{0};
    std::atomic<ULONG> framesIndicated{0};

    // The binding list; under the lock.
    static void Link(detail::AdapterShared& shared, Binding& binding) noexcept;
    static void Unlink(detail::AdapterShared& shared, Binding& binding) noexcept;

    // Handler calls. Enter, under the lock, starts one unless the binding is closed. Leave
    // ends one outside the lock and, when it was the last of a close the adapter has finished,
    // queues the close completion.
    static bool EnterHandlerLocked(detail::AdapterShared& shared, Binding& binding) noexcept;
    void LeaveHandler(Binding& binding) noexcept;
    // Under the lock: ends one; true when the close completion is now due (queue it unlocked).
    bool LeaveHandlerLocked(detail::AdapterShared& s, Binding& binding) noexcept;

    // receive/indicate.cpp
    // `frames` stay the caller's until `delivered`; a single frame is copied into the record.
    Result<void> StartIndication(Indication& indication, unsigned cpu, std::span<const RawFrame> frames);

private:
    std::atomic<Adapter*> ops_;
    static void RunIndication(nt::Dpc& dpc) noexcept;
    // Writes what each receive handler returned to `statuses`, at most `room` of them.
    unsigned Deliver(const RawFrame& frame, NDIS_STATUS* statuses, unsigned room) noexcept;
    Binding* EnterNextAdmittedLocked(detail::AdapterShared& shared, Binding* from,
                                     const RawFrame& frame) noexcept;
};

}  // namespace vesk::ndis

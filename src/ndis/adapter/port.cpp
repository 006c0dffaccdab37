// Adapter registration: options checked, the name made known to NdisOpenAdapter, bind calls
// offered; and the adapter's own view of what NDIS keeps for it.
#include <algorithm>
#include <limits>
#include <string>

#include "ndis/adapter.hpp"
#include "ndis/core/adapter_record.hpp"
#include "ndis/core/binding.hpp"
#include "ndis/core/registry.hpp"
#include "ndis/core/text.hpp"
#include "ndis/protocol/bind_calls.hpp"
#include "ndis/protocol/unbind_calls.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::ndis {
namespace {

// Checks an adapter's options, lists its record in the registry shared by the NDIS code, and turns
// frames into indications on that record. Registration looks the name up, builds the port, tells
// the adapter about it, lists it and then offers it to protocols; destruction delists first, then
// unbinds, waits and disposes of the record. Registry and per-adapter state are touched only
// inside their With and WaitThen calls, while link state and counters are atomics. The three
// Indicate calls differ in what they check and all end in StartIndication.
constexpr std::u16string_view kDevicePrefix = u"\\DEVICE\\";
constexpr UINT kMaximumFrameSize = 65535 - kEthernetHeaderSize;
constexpr UINT kMaximumMulticastList = 1024;

// The lowest bit of the first byte marks a group address: 0x01 and the broadcast 0xFF have it,
// 0x02 does not.
bool IsGroup(const MacAddress& address) noexcept { return (address[0] & 0x01) != 0; }

std::string AddressText(const MacAddress& address) {
    std::string text;
    for (std::uint8_t byte : address) {
        if (!text.empty()) text += '-';
        // Relies on the width of Hex's text: the first 8 characters are dropped, and substr throws
        // if there are fewer.
        text += detail::Hex(byte).substr(8);
    }
    return text;
}

bool HasFourteenByteHeaders(NDIS_MEDIUM medium) noexcept {
    return medium == NdisMedium802_3 || medium == NdisMediumDix || medium == NdisMediumWan;
}

// Empty text means the list is usable. An empty list passes even with room 0, and duplicates are
// accepted and count towards the room.
std::string MulticastProblem(std::span<const MacAddress> list, UINT room) {
    if (list.size() > room) {
        return "the multicast list has " + std::to_string(list.size()) + " addresses; it has room for " +
               std::to_string(room);
    }
    for (const MacAddress& address : list) {
        if (!IsGroup(address)) {
            return "multicast address " + AddressText(address) + " is not a group address";
        }
    }
    return {};
}

}  // namespace

std::string AdapterOptionsProblem(const AdapterOptions& options) {
    const std::u16string upper = detail::UpperName(options.deviceName);
    if (upper.size() <= kDevicePrefix.size() || upper.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0) {
        return "deviceName \"" + detail::Narrow(options.deviceName) +
               "\" is not \\Device\\ followed by a name";
    }
    if (options.deviceName.find(u'\0') != std::u16string::npos ||
        options.deviceName.size() * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) {
        return "deviceName has a NUL character or does not fit a counted string";
    }
    if (static_cast<unsigned>(options.medium) > static_cast<unsigned>(NdisMediumDix)) {
        return "medium " + std::to_string(static_cast<int>(options.medium)) + " is not an NDIS medium";
    }
    if (IsGroup(options.stationAddress)) {
        return "stationAddress " + AddressText(options.stationAddress) + " is a group address";
    }
    if (IsGroup(options.permanentAddress)) {
        return "permanentAddress " + AddressText(options.permanentAddress) + " is a group address";
    }
    if (options.maximumFrameSize < 1 || options.maximumFrameSize > kMaximumFrameSize) {
        return "maximumFrameSize is " + std::to_string(options.maximumFrameSize) + "; it is 1 to " +
               std::to_string(kMaximumFrameSize);
    }
    if (options.lookaheadSize < 1 || options.lookaheadSize > options.maximumFrameSize) {
        return "lookaheadSize is " + std::to_string(options.lookaheadSize) +
               "; it is 1 to maximumFrameSize (" + std::to_string(options.maximumFrameSize) + ")";
    }
    if (options.largestFrame != 0 &&
        (options.largestFrame < kEthernetHeaderSize + options.maximumFrameSize || options.largestFrame > 65535)) {
        return "largestFrame is " + std::to_string(options.largestFrame) + "; it is 0 or header + maximumFrameSize (" +
               std::to_string(kEthernetHeaderSize + options.maximumFrameSize) + ") to 65535";
    }
    if (options.linkSpeed == 0) {
        return "linkSpeed is 0";
    }
    if (options.multicastListSize > kMaximumMulticastList) {
        return "multicastListSize is " + std::to_string(options.multicastListSize) + "; it is at most " +
               std::to_string(kMaximumMulticastList);
    }
    return MulticastProblem(options.multicastList, options.multicastListSize);
}

Result<std::unique_ptr<AdapterPort>> AdapterPort::Register(Adapter& adapter, const AdapterOptions& options) {
    if (std::string problem = AdapterOptionsProblem(options); !problem.empty()) {
        return Error{"AdapterOptions: " + problem};
    }
    if (nt::Machine::Current() == nullptr) {
        return Error{"AdapterPort::Register: no machine is running"};
    }
    if (nt::CurrentIrql() != PASSIVE_LEVEL) {
        return Error{"AdapterPort::Register: called above PASSIVE_LEVEL"};
    }
    const std::u16string upper = detail::UpperName(options.deviceName);
    // Takes the state as a parameter because it may run only inside a With call; both lookups
    // below share it.
    const auto taken = [&upper](detail::RegistryState& state) {
        return detail::FindAdapter(state, upper) != nullptr;
    };
    const Error nameTaken{"AdapterPort::Register: an adapter named \"" + detail::Narrow(options.deviceName) +
                          "\" is already registered"};
    // 0 stands for "name taken" here, which works only as long as a running machine's generation
    // is not 0.
    const std::uint64_t generation = detail::Registry().With(
        [&](detail::RegistryState& state) { return taken(state) ? 0 : state.generation; });
    if (generation == 0) {
        return nameTaken;
    }
    std::unique_ptr<AdapterPort> port(
        new AdapterPort(std::make_unique<AdapterRecord>(adapter, options, generation)));
    // Runs outside With and before listing. If the listing below is refused, the port is destroyed
    // on return, so a reference the adapter kept from this call must not be used after a failed
    // Register.
    adapter.Registered(*port);
    // Listed only now, so that no protocol reaches the adapter before it knows its port.
    AdapterRecord* record = port->record_.get();
    const bool listed = detail::Registry().With([&](detail::RegistryState& state) {
        // Checked again because between the two With calls another registration can take the name,
        // or the machine can be replaced, which changes the generation.
        if (taken(state) || state.generation != generation) {
            return false;
        }
        state.adapters.push_back(record);
        return true;
    });
    if (!listed) {
        return nameTaken;
    }
    // Comes after listing, since a bind handler opens the adapter by name and has to find it.
    // Bindings may therefore exist before the caller receives the port.
    detail::OfferAdapterToProtocols(options.deviceName);
    return port;
}

AdapterPort::AdapterPort(std::unique_ptr<AdapterRecord> record) : record_(std::move(record)) {}

AdapterPort::~AdapterPort() {
    AdapterRecord& adapter = *record_;
    const bool current = detail::Registry().With(
        [&adapter](detail::RegistryState& state) { return state.generation == adapter.generation; });
    if (!current) {
        return;  // its machine has stopped and forgotten it
    }
    // No open finds the adapter from here; then its bindings are unbound, where the machine and
    // their protocols know how.
    detail::Registry().With([&](detail::RegistryState& state) { std::erase(state.adapters, &adapter); });
    if (detail::MachineBindsProtocols()) {
        detail::UnbindAll(adapter);
    }
    std::size_t bindings = 0;
    adapter.shared.WaitThen(
        [](const detail::AdapterShared& s) {
            return "the removal waits for the indications and handler calls under way to end: " +
                   detail::DescribeAdapter(s);
        },
        [](detail::AdapterShared& s) { return s.indicationsInFlight == 0 && s.handlersInFlight == 0; },
        [&bindings](detail::AdapterShared& s) {
            for (const Binding* b = s.first; b != nullptr; b = b->next) {
                ++bindings;
            }
        });
    detail::Registry().With([&](detail::RegistryState& state) {
        // A binding record outlives its binding while anything holds a reference: an operation a
        // protocol closed with still at the adapter (reported by the close), whose late completion
        // reaches the record through the binding.
        const bool named = std::any_of(state.bindings.begin(), state.bindings.end(),
                                       [&adapter](const Binding* b) { return &b->adapter == &adapter; });
        if (bindings != 0 || named) {
            // The bindings still point at the record: it stays, for them, until the machine stops,
            // and no longer reaches the adapter, which is going away.
            adapter.Orphan();
            state.orphans.push_back(record_.release());
        }
    });
    if (bindings != 0) {
        nt::verifier::Report("ndis.adapter-removed-with-bindings",
                             "adapter " + detail::Narrow(adapter.options.deviceName) + " deregistered with " +
                                 std::to_string(bindings) + " binding(s) not closed");
    }
}

const AdapterOptions& AdapterPort::Options() const noexcept { return record_->options; }

Result<RawFrame> AdapterPort::Frame(std::span<const std::uint8_t> frame) const {
    const AdapterOptions& options = record_->options;
    if (!HasFourteenByteHeaders(options.medium)) {
        return Error{"AdapterPort::Indicate: the medium has no 14-byte header; use IndicateRaw"};
    }
    if (frame.size() < kEthernetHeaderSize || frame.size() > LargestFrame(options)) {
        return Error{"AdapterPort::Indicate: a frame of " + std::to_string(frame.size()) + " bytes; it is " +
                     std::to_string(kEthernetHeaderSize) + " to " + std::to_string(LargestFrame(options))};
    }
    RawFrame raw;
    raw.header = frame.first(kEthernetHeaderSize);
    raw.data = frame.subspan(kEthernetHeaderSize);
    raw.lookahead = raw.data.first(std::min<std::size_t>(raw.data.size(), options.lookaheadSize));
    raw.packetSize = static_cast<UINT>(raw.data.size());
    return raw;
}

Result<void> AdapterPort::Indicate(Indication& indication, unsigned cpu,
                                   std::span<const std::uint8_t> frame) {
    Result<RawFrame> raw = Frame(frame);
    if (!raw.ok()) return Error{raw.message()};
    const RawFrame parts = std::move(raw).value();
    // `parts` ends with this call while the indication may still be in flight, so the record
    // cannot go on using this span; Indication has frame_ to hold a single frame.
    return record_->StartIndication(indication, cpu, std::span(&parts, 1));
}

namespace {

// Leaves out packetSize, which is a UINT already and may disagree with the bytes.
bool FitsUint(const RawFrame& frame) noexcept {
    constexpr std::size_t kMost = std::numeric_limits<UINT>::max();
    return frame.header.size() <= kMost && frame.lookahead.size() <= kMost && frame.data.size() <= kMost;
}

}  // namespace

// Neither the medium nor the frame's length is checked against the options, so short, empty or
// oversized parts get through.
Result<void> AdapterPort::IndicateRaw(Indication& indication, unsigned cpu, const RawFrame& frame) {
    if (!FitsUint(frame)) {
        return Error{"AdapterPort::IndicateRaw: a size does not fit a UINT"};
    }
    return record_->StartIndication(indication, cpu, std::span(&frame, 1));
}

Result<void> AdapterPort::IndicateBurst(Indication& indication, unsigned cpu, std::span<const RawFrame> frames) {
    if (frames.empty()) {
        return Error{"AdapterPort::IndicateBurst: the burst has no frames"};
    }
    // Every frame is checked before anything starts, so one bad frame refuses the whole burst. The
    // index in the message counts from 0.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!FitsUint(frames[i])) {
            return Error{"AdapterPort::IndicateBurst: a size of frame " + std::to_string(i) + " does not fit a UINT"};
        }
    }
    return record_->StartIndication(indication, cpu, frames);
}

bool AdapterPort::Connected() const noexcept { return record_->connected.load(std::memory_order_acquire); }

// Only stores the flag; no binding is told of the change from here. The release store pairs with
// the acquire load in Connected.
void AdapterPort::SetConnected(bool connected) noexcept {
    record_->connected.store(connected, std::memory_order_release);
}

std::vector<MacAddress> AdapterPort::MulticastList() const {
    // Returns a copy made inside With, so a later SetMulticastList does not affect it.
    return record_->shared.With([](const detail::AdapterShared& s) { return s.multicast; });
}

Result<void> AdapterPort::SetMulticastList(std::span<const MacAddress> list) {
    // Checked before the stored list is touched, so a refusal leaves the old one in force. An
    // empty list is valid and clears it.
    if (std::string problem = MulticastProblem(list, record_->options.multicastListSize); !problem.empty()) {
        return Error{"AdapterPort::SetMulticastList: " + problem};
    }
    record_->shared.With([list](detail::AdapterShared& s) { s.multicast.assign(list.begin(), list.end()); });
    return {};
}

AdapterCounters AdapterPort::Counters() const noexcept {
    // Three separate relaxed loads, so the values need not belong to the same instant. Their order
    // must match the fields of AdapterCounters.
    return {record_->sendsSucceeded.load(std::memory_order_relaxed),
            record_->sendsFailed.load(std::memory_order_relaxed),
            record_->framesIndicated.load(std::memory_order_relaxed)};
}

std::size_t AdapterPort::OpenBindings() const {
    // Walks the linked list on each call; the result may be out of date once With returns.
    return record_->shared.With([](const detail::AdapterShared& s) {
        std::size_t count = 0;
        for (const Binding* b = s.first; b != nullptr; b = b->next) {
            ++count;
        }
        return count;
    });
}

}  // namespace vesk::ndis

#include "adapters/host/host_adapter.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/host/linux_status.hpp"
#include "ndis/standard_oids.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::adapters {

// The indication's context points back at its slot, and owner leads the static callback to the
// adapter. next has meaning only while the slot is on the free list.
struct HostAdapter::Slot {
    ndis::Indication indication;
    std::vector<std::uint8_t> bytes;
    Slot* next = nullptr;
    HostAdapter* owner = nullptr;
};

HostAdapter::HostAdapter(std::string what, const HostAdapterOptions& options)
    : what_(std::move(what)), options_(options) {
    const unsigned count = options_.slots == 0 ? 1 : options_.slots;
    slots_ = std::make_unique<Slot[]>(count);
    for (unsigned i = 0; i < count; ++i) {
        Slot& slot = slots_[i];
        slot.bytes.resize(ndis::LargestFrame(options_.adapter) + 1);
        slot.owner = this;
        slot.indication.context = &slot;
        slot.indication.delivered = &HostAdapter::Delivered;
        slot.next = free_;
        free_ = &slot;
    }
}

// When a derived destructor has already called Shutdown, as FileAdapter's does, this is a second
// call, so Shutdown has to bear repeating.
HostAdapter::~HostAdapter() { Shutdown(); }

ndis::Result<void> HostAdapter::Start(std::function<void()> reader) {
    if (options_.slots == 0 || options_.slots > 4096) return ndis::Error{what_ + ": slots must be 1 to 4096"};
    wake_ = nt::host::Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), what_ + " wake eventfd");
    if (!wake_) return ndis::Error{ErrnoText(what_ + ": eventfd", errno)};
    auto port = ndis::AdapterPort::Register(*this, options_.adapter);
    if (!port) return ndis::Error{what_ + ": " + port.message()};
    port_ = std::move(port).value();
    // The thread comes last because the reader indicates through port_, which must be set by then.
    reader_ = nt::host::Thread(what_ + " reader", std::move(reader));
    return {};
}

// The order matters: set the flag, wake the reader from either kind of wait, join it, then drop
// the port, which the reader uses without a lock. lock_ is not held for the join or the port,
// since the reader and Delivered both need it to finish.
void HostAdapter::Shutdown() noexcept {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
        nt::sched::Wake(freed_);
    }
    // This wakes a reader that waits on the descriptor and not on freed_. The descriptor is empty
    // if Start never got as far as making it.
    if (wake_) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.Get(), &one, sizeof one);
    }
    reader_.Join();
    port_.reset();  // waits for the indications still in flight
}

bool HostAdapter::Stopping() const noexcept {
    std::lock_guard hold(lock_);
    return stopping_;
}

// ready runs with lock_ held, so it must not call a method that takes the lock, such as Stopping.
// The result tells only whether the adapter is stopping: a deadline that passes with ready still
// false returns true.
bool HostAdapter::WaitFor(const std::function<bool()>& ready,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock hold(lock_);
    if (deadline) {
        (void)nt::sched::WaitUntil(hold, freed_, *deadline, [&] { return stopping_ || ready(); });
    } else {
        nt::sched::Wait(hold, freed_, [&] { return stopping_ || ready(); });
    }
    return !stopping_;
}

// Taking the lock keeps the wake from falling between a waiter's test of its condition and its
// going to sleep.
void HostAdapter::WakeReader() {
    std::lock_guard hold(lock_);
    nt::sched::Wake(freed_);
}

HostAdapterCounters HostAdapter::Counters() const {
    std::lock_guard hold(lock_);
    return counters_;
}

std::string HostAdapter::Problem() const {
    std::lock_guard hold(lock_);
    return problem_;
}

void HostAdapter::NoteProblem(const std::string& problem) {
    std::lock_guard hold(lock_);
    // The first problem is kept, since later ones are often its consequences.
    if (problem_.empty()) problem_ = problem;
}

void HostAdapter::EndInput(const std::string& problem) {
    InputEndHandler handler;
    {
        // The handler hears of the end only once every frame indicated has reached the bindings.
        std::unique_lock hold(lock_);
        nt::sched::Wait(hold, freed_, [this] { return inFlight_ == 0 || stopping_; });
        // A second end is ignored, so the handler runs at most once.
        if (ended_) return;
        ended_ = true;
        if (problem_.empty()) problem_ = problem;
        handler = options_.inputEnded;
    }
    // Called without the lock, so the handler can ask for Counters or Problem. It gets the problem
    // of this end, which may differ from the earlier one that Problem keeps.
    if (handler) handler(problem);
}

void HostAdapter::CountSend(bool succeeded) {
    std::lock_guard hold(lock_);
    ++(succeeded ? counters_.sendsSucceeded : counters_.sendsFailed);
}

// Only one slot can be out at a time: it must go to IndicateSlot or ReturnUnusedSlot before the
// next call, or taken_ is overwritten and the slot is lost. An empty span means the adapter is
// stopping.
std::span<std::uint8_t> HostAdapter::TakeSlot() {
    std::unique_lock hold(lock_);
    nt::sched::Wait(hold, freed_, [this] { return free_ != nullptr || stopping_; });
    if (stopping_) return {};
    taken_ = free_;
    free_ = taken_->next;
    return taken_->bytes;
}

void HostAdapter::ReturnUnusedSlot() {
    std::lock_guard hold(lock_);
    if (taken_ == nullptr) return;
    taken_->next = free_;
    free_ = taken_;
    taken_ = nullptr;
}

void HostAdapter::IndicateSlot(std::size_t length) {
    Slot* slot = nullptr;
    {
        std::lock_guard hold(lock_);
        slot = taken_;
        taken_ = nullptr;
        ++counters_.framesReceived;
        if (slot != nullptr) ++inFlight_;  // counted before NDIS may deliver it
    }
    if (slot == nullptr) return;
    if (length > LargestFrame()) {
        std::lock_guard hold(lock_);
        --inFlight_;
        ++counters_.framesRefused;
        if (problem_.empty()) {
            problem_ = what_ + ": a frame longer than the largest it brings whole (" + std::to_string(LargestFrame()) +
                       " bytes), left out";
        }
        slot->next = free_;
        free_ = slot;
        return;
    }
    auto indicated = port_->Indicate(slot->indication, options_.cpu, std::span(slot->bytes.data(), length));
    std::lock_guard hold(lock_);
    if (indicated) {
        ++counters_.framesIndicated;  // from here the slot is NDIS's until Delivered
        return;
    }
    --inFlight_;
    ++counters_.framesRefused;
    if (problem_.empty()) problem_ = what_ + ": a frame of " + std::to_string(length) + " bytes: " + indicated.message();
    slot->next = free_;
    free_ = slot;
}

// The problem text is used only when something was refused.
void HostAdapter::CountReceived(std::uint64_t received, std::uint64_t refused, const std::string& problem) {
    std::lock_guard hold(lock_);
    counters_.framesReceived += received;
    counters_.framesRefused += refused;
    if (refused != 0 && problem_.empty()) problem_ = problem;
}

// A burst is one indication, so 32 frames add 32 to framesIndicated but 1 to inFlight_, which
// BurstDelivered takes off again. Received frames are not counted here; that is left to
// CountReceived. On false the burst is no longer in flight.
bool HostAdapter::IndicateBurst(ndis::Indication& indication, std::span<const ndis::RawFrame> frames) {
    {
        std::lock_guard hold(lock_);
        ++inFlight_;  // counted before NDIS may deliver it
    }
    auto indicated = port_->IndicateBurst(indication, options_.cpu, frames);
    std::lock_guard hold(lock_);
    if (indicated) {
        counters_.framesIndicated += frames.size();
        return true;
    }
    --inFlight_;
    counters_.framesRefused += frames.size();
    if (problem_.empty()) problem_ = what_ + ": a burst of " + std::to_string(frames.size()) + " frames: " + indicated.message();
    return false;
}

void HostAdapter::BurstDelivered(bool wake) {
    std::lock_guard hold(lock_);
    --inFlight_;
    // The last delivery wakes even when the caller does not ask for it, because EndInput may be
    // waiting for zero.
    if (wake || inFlight_ == 0) nt::sched::Wake(freed_);
}

void HostAdapter::Delivered(ndis::Indication& indication) {
    auto* slot = static_cast<Slot*>(indication.context);
    HostAdapter* self = slot->owner;
    std::lock_guard hold(self->lock_);
    slot->next = self->free_;
    self->free_ = slot;
    --self->inFlight_;
    // Both TakeSlot, which needs a free slot, and EndInput, which needs none in flight, wait on
    // this condition.
    nt::sched::Wake(self->freed_);
}

ndis::Outcome HostAdapter::Open(ndis::Binding&) { return {}; }
ndis::Outcome HostAdapter::Close(ndis::Binding&) { return {}; }
ndis::Outcome HostAdapter::Reset(ndis::Binding&) { return {}; }

ndis::Outcome HostAdapter::Request(ndis::Binding& binding, PNDIS_REQUEST request) {
    return {ndis::Finish::Now, ndis::AnswerStandardOid(*port_, binding, *request)};
}

ndis::TransferOutcome HostAdapter::Transfer(ndis::Binding&, PNDIS_PACKET, UINT, UINT) { return {}; }

ndis::Outcome HostAdapter::Send(ndis::Binding&, PNDIS_PACKET packet) {
    // One buffer per sending thread, grown once to the largest frame: sends run on client and
    // processor threads alike, never twice at once on one thread, and the frame is handed to the
    // device before Send returns.
    thread_local std::vector<std::uint8_t> buffer;
    const UINT length = ndis::PacketLength(packet);
    // Both bounds include the header: with a maximum frame size of 1500, the longest send allowed
    // is the header plus 1500 bytes.
    if (length < ndis::kEthernetHeaderSize ||
        length > ndis::kEthernetHeaderSize + options_.adapter.maximumFrameSize) {
        CountSend(false);
        NoteProblem(what_ + ": a send of " + std::to_string(length) + " bytes does not fit the medium (at most " +
                    std::to_string(ndis::kEthernetHeaderSize + options_.adapter.maximumFrameSize) + ")");
        return {ndis::Finish::Now, NDIS_STATUS_INVALID_PACKET};
    }
    // Sized for the largest medium and not for this adapter's, because the buffer belongs to the
    // thread and serves every HostAdapter that sends on it.
    if (buffer.size() < ndis::kEthernetHeaderSize + 65521) buffer.resize(ndis::kEthernetHeaderSize + 65521);
    const std::size_t copied = ndis::CopyFromPacket(packet, 0, std::span(buffer.data(), length));
    // Only the bytes actually copied are passed on, so a packet that yields fewer than its stated
    // length sends no stale bytes from an earlier frame.
    const NDIS_STATUS status = Transmit(std::span<const std::uint8_t>(buffer.data(), copied));
    CountSend(status == NDIS_STATUS_SUCCESS);
    return {ndis::Finish::Now, status};
}

}  // namespace vesk::adapters

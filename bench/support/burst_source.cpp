/*
 * Sends a prepared burst through an adapter port and blocks until it has been delivered. The
 * constructor lays the frame copies end to end and turns each into a raw frame; Indicate hands
 * them all over with one reused record, whose callback Delivered sets a flag under the mutex and
 * wakes the waiter. Record and flag are shared, so one Indicate must end before the next begins.
 */
#include "support/burst_source.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "nt/sched/sched.hpp"

namespace vesk::bench {

BurstSource::BurstSource(ndis::AdapterPort& port, unsigned cpu, std::span<const std::uint8_t> frame,
                         std::size_t frames)
    : port_(port), cpu_(cpu), bytes_(frame.size() * frames) {
    if (frames == 0) throw std::invalid_argument("BurstSource: a burst has at least one frame");
    for (std::size_t i = 0; i < frames; ++i) {
        std::copy(frame.begin(), frame.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(i * frame.size()));
    }
    // The raw frames are made from spans into bytes_, which has its full size from the initializer
    // list and is never resized. With 1514-byte frames, frame 2 starts at byte 3028.
    for (std::size_t i = 0; i < frames; ++i) {
        auto raw = port_.Frame(std::span(bytes_).subspan(i * frame.size(), frame.size()));
        if (!raw.ok()) throw std::invalid_argument("BurstSource: " + raw.message());
        frames_.push_back(raw.value());
    }
    indication_.delivered = Delivered;
    indication_.context = this;
}

unsigned BurstSource::Indicate() {
    {
        // Cleared before the burst starts: a delivery may come before IndicateBurst returns, and
        // clearing later would erase it and leave the wait hanging.
        std::lock_guard lock(mutex_);
        delivered_ = false;
    }
    ndis::Result<void> started = port_.IndicateBurst(indication_, cpu_, frames_);
    if (!started.ok()) throw std::runtime_error("BurstSource: " + started.message());
    std::unique_lock lock(mutex_);
    nt::sched::Wait(lock, deliveredChanged_, [this] { return delivered_; });
    return indication_.bindingsReached;
}

void BurstSource::Delivered(ndis::Indication& indication) {
    auto& self = *static_cast<BurstSource*>(indication.context);
    // Woken under the lock: the waiter cannot return, and free the source, before it is released.
    std::lock_guard lock(self.mutex_);
    self.delivered_ = true;
    nt::sched::Wake(self.deliveredChanged_);
}

}  // namespace vesk::bench

// Indicates bursts of frames on one processor, as a NIC's deferred procedure call indicates what
// it has received, and waits until each burst is delivered. The frames are built once and reused:
// nothing is allocated per burst on this side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "ndis/adapter.hpp"

namespace vesk::bench {

class BurstSource {
public:
    // `frames` whole frames (header and data), each a copy of `frame`, indicated on `cpu`.
    BurstSource(ndis::AdapterPort& port, unsigned cpu, std::span<const std::uint8_t> frame, std::size_t frames);
    BurstSource(const BurstSource&) = delete;
    BurstSource& operator=(const BurstSource&) = delete;

    // Indicates the whole burst and returns once every frame has been delivered: the sum over the
    // frames of the bindings each reached.
    unsigned Indicate();
    std::size_t Size() const noexcept { return frames_.size(); }

private:
    static void Delivered(ndis::Indication& indication);

    ndis::AdapterPort& port_;
    const unsigned cpu_;
    std::vector<std::uint8_t> bytes_;  // the frames back to back
    std::vector<ndis::RawFrame> frames_;
    ndis::Indication indication_;
    std::mutex mutex_;
    std::condition_variable deliveredChanged_;
    bool delivered_ = false;  // guarded by mutex_
};

}  // namespace vesk::bench

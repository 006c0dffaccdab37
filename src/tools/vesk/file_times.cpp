#include "file_times.hpp"

#include <cstring>

namespace vesk::tools {

std::uint64_t FrameDigest(std::span<const std::uint8_t> frame) noexcept {
    // Eight bytes at a time, each word mixed in by multiplication and a shift (a 64-bit
    // multiply-xorshift); the length goes in first, so that trailing zeros count.
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    std::uint64_t digest = frame.size() * kMultiplier;
    std::size_t at = 0;
    for (; at + 8 <= frame.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, frame.data() + at, 8);
        digest = (digest ^ word) * kMultiplier;
        digest ^= digest >> 29;
    }
    std::uint64_t tail = 0;
    if (at < frame.size()) std::memcpy(&tail, frame.data() + at, frame.size() - at);
    digest = (digest ^ tail) * kMultiplier;
    return digest ^ (digest >> 32);
}

FileTimes::FileTimes(std::size_t entries) : ring_(std::make_unique<Entry[]>(entries)), capacity_(entries) {}

void FileTimes::Indicated(std::span<const std::uint8_t> frame, std::int64_t nanoseconds, std::uint32_t length) {
    const Entry entry{FrameDigest(frame), frame.size(), nanoseconds, length};
    std::lock_guard hold(lock_);
    if (count_ == capacity_) {
        oldest_ = (oldest_ + 1) % capacity_;
        --count_;
    }
    ring_[(oldest_ + count_) % capacity_] = entry;
    ++count_;
}

std::optional<FileTimes::Record> FileTimes::Take(std::span<const std::uint8_t> frame) {
    const std::uint64_t digest = FrameDigest(frame);
    std::lock_guard hold(lock_);
    for (std::size_t k = 0; k < count_; ++k) {
        const Entry& entry = ring_[(oldest_ + k) % capacity_];
        if (entry.digest != digest || entry.bytes != frame.size()) continue;
        Record record;
        // Floor division, so that a time before 1970 keeps its nanoseconds within 0 to 999,999,999.
        std::int64_t seconds = entry.nanoseconds / 1'000'000'000;
        std::int64_t nanoseconds = entry.nanoseconds % 1'000'000'000;
        if (nanoseconds < 0) {
            nanoseconds += 1'000'000'000;
            --seconds;
        }
        record.at.tv_sec = static_cast<time_t>(seconds);
        record.at.tv_nsec = static_cast<long>(nanoseconds);
        record.length = entry.length;
        // This one and those before it, never delivered, are done with.
        oldest_ = (oldest_ + k + 1) % capacity_;
        count_ -= k + 1;
        return record;
    }
    return std::nullopt;
}

}  // namespace vesk::tools

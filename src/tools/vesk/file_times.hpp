// A capture from a file keeps each record's own time and length. The frames reach the capture
// through the driver's reads, which carry neither; the file adapter says here, in order, what it
// indicates (each frame's bytes, time and length in the file), and the capture looks up each
// frame a read brings. The driver delivers the frames it takes in the order they were indicated,
// so the frame a read brings is the first indicated one with the same bytes not yet taken; the
// ones before it were refused by the driver's filters or dropped for want of a read, and are
// passed over. The filters decide by a frame's bytes, so a frame they refused is never confused
// with a later one with the same bytes that they took; a frame the driver dropped for want of a
// read (counted in the summary) can be: a later frame with the same bytes then gets its time.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace vesk::tools {

class FileTimes {
public:
    // Holds `entries` frames indicated and not yet taken; past that the oldest are forgotten (a
    // frame whose entry was forgotten is found in none).
    explicit FileTimes(std::size_t entries);

    // The file adapter indicates `frame`, whose record in the file has time `nanoseconds` since
    // 1970 and length `length`. Called from the adapter's reader thread.
    void Indicated(std::span<const std::uint8_t> frame, std::int64_t nanoseconds, std::uint32_t length);

    struct Record {
        timespec at{};
        std::uint32_t length = 0;
    };
    // The time and length of the frame a read brought; empty when no frame indicated and not yet
    // taken has its bytes (then nothing is passed over).
    std::optional<Record> Take(std::span<const std::uint8_t> frame);

private:
    struct Entry {
        std::uint64_t digest = 0;
        std::size_t bytes = 0;
        std::int64_t nanoseconds = 0;
        std::uint32_t length = 0;
    };
    std::mutex lock_;  // guards what follows: the reader thread adds, the capture loop takes
    std::unique_ptr<Entry[]> ring_;
    std::size_t capacity_;
    std::size_t oldest_ = 0;  // the ring's first entry
    std::size_t count_ = 0;
};

// A digest of a frame's bytes, for telling frames apart.
std::uint64_t FrameDigest(std::span<const std::uint8_t> frame) noexcept;

}  // namespace vesk::tools

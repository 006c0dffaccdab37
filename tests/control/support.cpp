/*
 * Lays out frames and OID buffers byte by byte, takes lengths and statistics back out of replies,
 * and reads a handle's free blocks and pending holds straight from the driver's record. Numbers
 * pass through memcpy, as a byte buffer promises no alignment. The functions keep no state and do
 * not check sizes when decoding, so the caller must pass a reply long enough.
 */
#include "control/support.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "ndis/standard_oids.hpp"

namespace vesk::control_test {

std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source, std::size_t length,
                                std::uint8_t seed) {
    // At least 14 bytes while building, so the header copies stay in bounds; a length of 13 is cut
    // back at the end and loses the last type byte.
    std::vector<std::uint8_t> frame(std::max<std::size_t>(length, 14));
    std::memcpy(frame.data(), destination.data(), 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    for (std::size_t i = 14; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + seed);
    frame.resize(length);
    return frame;
}

std::vector<std::uint8_t> OidBuffer(ULONG oid, ULONG length, std::size_t size, std::span<const std::uint8_t> data,
                                    std::uint8_t fill) {
    std::vector<std::uint8_t> buffer(size, fill);
    if (size >= 4) std::memcpy(buffer.data(), &oid, 4);
    if (size >= 8) std::memcpy(buffer.data() + 4, &length, 4);
    for (std::size_t i = 0; i < data.size() && OID_BUFFER_HEADER_SIZE + i < size; ++i) {
        buffer[OID_BUFFER_HEADER_SIZE + i] = data[i];
    }
    return buffer;
}

ULONG LengthField(std::span<const std::uint8_t> oidBuffer) {
    ULONG length = 0;
    std::memcpy(&length, oidBuffer.data() + 4, 4);
    return length;
}

OPEN_STATISTICS StatisticsFrom(std::span<const std::uint8_t> reply) {
    OPEN_STATISTICS stats{};
    std::memcpy(&stats, reply.data(), OPEN_STATISTICS_SIZE);
    return stats;
}

bool Eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

std::size_t FreeRequestBlocks(POPEN_CONTEXT open) {
    std::size_t count = 0;
    // Takes no lock, so the list must be at rest. The head is not a block: an empty list points
    // back to it and gives 0.
    for (PLIST_ENTRY entry = open->RequestFreeList.Flink; entry != &open->RequestFreeList; entry = entry->Flink) {
        ++count;
    }
    return count;
}

LONG PendingHolds(POPEN_CONTEXT open) { return ReadNoFence(&open->PendingCount); }

// ---------------------------------------------------------------------------------------------


}  // namespace vesk::control_test

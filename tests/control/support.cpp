#include "control/support.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "ndis/standard_oids.hpp"
#include "nt/io/requests.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/handle_table.hpp"

namespace vesk::control_test {

std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source, std::size_t length,
                                std::uint8_t seed) {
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
    for (PLIST_ENTRY entry = open->RequestFreeList.Flink; entry != &open->RequestFreeList; entry = entry->Flink) {
        ++count;
    }
    return count;
}

LONG PendingHolds(POPEN_CONTEXT open) { return ReadNoFence(&open->PendingCount); }

// ---------------------------------------------------------------------------------------------

FileObjectRef::FileObjectRef(client::Handle handle) : file_(nt::io::ReferenceByHandle(handle.value)) {
    if (file_ == nullptr) throw std::runtime_error("FileObjectRef: not a handle");
}

FileObjectRef::~FileObjectRef() { nt::io::DereferenceFile(*file_); }

POPEN_CONTEXT FileObjectRef::Context() const { return static_cast<POPEN_CONTEXT>(file_->object.FsContext); }


NTSTATUS FileObjectRef::Write(std::span<const std::uint8_t> frame, nt::io::Completion& done) {
    return nt::io::WriteFileObject(*file_, frame.data(), static_cast<ULONG>(frame.size()), done);
}

NTSTATUS FileObjectRef::Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                nt::io::Completion& done) {
    return nt::io::DeviceControlFileObject(*file_, code, input.data(), static_cast<ULONG>(input.size()),
                                           output.data(), static_cast<ULONG>(output.size()), done);
}

}  // namespace vesk::control_test

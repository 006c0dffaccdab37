#include "testbench/held_file.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "nt/io/cancel.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/handle_table.hpp"
#include "nt/io/irp.hpp"
#include "nt/io/requests.hpp"

namespace vesk::testbench {

HeldFile::HeldFile(client::Handle handle)
    : file_(nt::io::ReferenceByHandle(handle.value)), watch_(nt::io::WatchFileEnd(handle.value)) {
    if (file_ == nullptr || watch_ == nullptr) {
        // The destructor does not run when a constructor throws, so a reference already taken is
        // dropped by hand.
        if (file_ != nullptr) nt::io::DereferenceFile(*file_);
        throw std::runtime_error("test bench: HeldFile: not a handle");
    }
}

HeldFile::~HeldFile() {
    if (file_ != nullptr) nt::io::DereferenceFile(*file_);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : file_(other.file_), watch_(std::move(other.watch_)) {
    // Leaves one owner of the reference; otherwise both destructors would drop it.
    other.file_ = nullptr;
}

NTSTATUS HeldFile::Read(std::span<std::uint8_t> buffer, client::Overlapped& overlapped) {
    return nt::io::ReadFileObject(*file_, buffer.data(), static_cast<ULONG>(buffer.size()), overlapped.Completion());
}

NTSTATUS HeldFile::Write(std::span<const std::uint8_t> frame, client::Overlapped& overlapped) {
    return nt::io::WriteFileObject(*file_, frame.data(), static_cast<ULONG>(frame.size()), overlapped.Completion());
}

NTSTATUS HeldFile::Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                           client::Overlapped& overlapped) {
    return nt::io::DeviceControlFileObject(*file_, code, input.data(), static_cast<ULONG>(input.size()),
                                           output.data(), static_cast<ULONG>(output.size()),
                                           overlapped.Completion());
}

OPEN_STATISTICS HeldFile::Statistics() {
    // The driver wants the 28 bytes as input too.
    std::uint8_t reply[OPEN_STATISTICS_SIZE] = {};
    client::Overlapped overlapped;
    (void)Control(IOCTL_GET_STATISTICS, reply, reply, overlapped);
    // The request uses reply and overlapped, both on this stack frame, so it has to end before the
    // function can return or throw.
    const client::IoStatus io = overlapped.Wait();
    if (!NT_SUCCESS(io.status) || io.information != OPEN_STATISTICS_SIZE) {
        char text[112];
        std::snprintf(text, sizeof text, "test bench: IOCTL_GET_STATISTICS on a held file failed with 0x%08X",
                      static_cast<unsigned>(io.status));
        throw std::runtime_error(text);
    }
    OPEN_STATISTICS stats{};
    std::memcpy(&stats, reply, sizeof stats);
    return stats;
}

void HeldFile::CancelIo() { nt::io::CancelFileIo(*file_); }

bool HeldFile::CancelNewest() {
    nt::io::IrpRecord* newest = nullptr;
    {
        std::lock_guard hold(file_->lock);
        newest = file_->inFlightTail;
        // Held, so that the IRP stays valid outside the file's lock until its routine is taken.
        if (newest != nullptr && !nt::io::TryHold(*newest)) newest = nullptr;
    }
    if (newest == nullptr) return false;
    (void)nt::io::CancelHeldIrp(*newest);
    return true;
}

HandleEnd HeldFile::End() const { return {watch_->Cleanup(), watch_->Close()}; }

HandleEnd HeldFile::Release(std::optional<client::WaitLimit> limit) {
    // A second call drops nothing and only waits on the watch again.
    if (file_ != nullptr) {
        nt::io::DereferenceFile(*file_);
        file_ = nullptr;
    }
    const nt::io::EndRequest close = watch_->WaitClose(limit);
    // The cleanup is read after the wait, so it is as complete as the close returned with it.
    return {watch_->Cleanup(), close};
}

}  // namespace vesk::testbench

#include "control/support.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "ndis/standard_oids.hpp"
#include "nt/io/buffers.hpp"
#include "nt/io/device.hpp"
#include "nt/io/dispatch.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/handle_table.hpp"
#include "nt/io/irp.hpp"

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

POPEN_CONTEXT OpenContextOf(client::Handle handle) {
    nt::io::FileRecord* file = nt::io::ReferenceByHandle(handle.value);
    if (file == nullptr) throw std::runtime_error("OpenContextOf: not a handle");
    auto* open = static_cast<POPEN_CONTEXT>(file->object.FsContext);
    nt::io::DereferenceFile(*file);  // the handle keeps the file object
    return open;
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

namespace {

// Builds an IRP on `file` the way the I/O manager does for a request on a handle, with a file
// reference of its own, and calls the driver.
template <typename Prepare>
NTSTATUS Issue(nt::io::FileRecord& file, UCHAR major, nt::io::Completion& done, Prepare prepare) {
    if (!done.Begin()) return STATUS_INVALID_PARAMETER;
    nt::io::ReferenceFile(file);  // the IRP's
    nt::io::IrpRecord& record = nt::io::AllocateIrp(major);
    record.header.file = &file;
    record.header.holdsFileReference = true;
    record.header.device = file.device;
    record.header.requester = &done;
    record.stack.FileObject = &file.object;
    record.stack.DeviceObject = &file.device->object;
    record.irp.Tail.Overlay.OriginalFileObject = &file.object;
    nt::io::TrackIrp(file, record);
    if (const NTSTATUS prepared = prepare(record); !NT_SUCCESS(prepared)) {
        nt::io::CompleteWithoutDriver(record, prepared);
        return prepared;
    }
    return nt::io::CallDriver(record);
}

}  // namespace

NTSTATUS FileObjectRef::Write(std::span<const std::uint8_t> frame, nt::io::Completion& done) {
    return Issue(*file_, IRP_MJ_WRITE, done, [&](nt::io::IrpRecord& record) {
        return nt::io::PrepareWrite(record, frame.data(), static_cast<ULONG>(frame.size()));
    });
}

NTSTATUS FileObjectRef::Control(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                nt::io::Completion& done) {
    return Issue(*file_, IRP_MJ_DEVICE_CONTROL, done, [&](nt::io::IrpRecord& record) {
        return nt::io::PrepareDeviceControl(record, code, input.data(), static_cast<ULONG>(input.size()),
                                            output.data(), static_cast<ULONG>(output.size()));
    });
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<CountingAdapter> CountingAdapter::Create(std::u16string_view name) {
    std::unique_ptr<CountingAdapter> adapter(new CountingAdapter());
    ndis::AdapterOptions options;
    options.deviceName = u"\\Device\\" + std::u16string(name);
    auto port = ndis::AdapterPort::Register(*adapter, options);
    if (!port.ok()) throw std::runtime_error("CountingAdapter: " + port.message());
    adapter->port_ = std::move(port).value();
    return adapter;
}

CountingAdapter::~CountingAdapter() { port_.reset(); }

void CountingAdapter::SetSendStatus(NDIS_STATUS status) {
    std::lock_guard lock(mutex_);
    sendStatus_ = status;
}

void CountingAdapter::SetRequestsPend(bool pend) {
    std::lock_guard lock(mutex_);
    pendRequests_ = pend;
}

std::uint64_t CountingAdapter::Sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

std::uint64_t CountingAdapter::BytesSent() const {
    std::lock_guard lock(mutex_);
    return bytesSent_;
}

std::vector<PNDIS_REQUEST> CountingAdapter::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t CountingAdapter::PendingRequests() const {
    std::lock_guard lock(mutex_);
    return pended_.size();
}

bool CountingAdapter::CompleteRequest(PNDIS_REQUEST request, unsigned cpu) {
    Pended taken{};
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(pended_.begin(), pended_.end(), [&](const Pended& p) { return p.request == request; });
        if (found == pended_.end()) return false;
        taken = *found;
        pended_.erase(found);
    }
    ndis::CompleteRequest(*taken.binding, taken.request, taken.answer, cpu);
    return true;
}

void CountingAdapter::Registered(ndis::AdapterPort& port) { registered_.store(&port, std::memory_order_release); }

ndis::Outcome CountingAdapter::Open(ndis::Binding&) { return {}; }

ndis::Outcome CountingAdapter::Close(ndis::Binding&) { return {}; }

ndis::Outcome CountingAdapter::Send(ndis::Binding&, PNDIS_PACKET packet) {
    const UINT length = ndis::PacketLength(packet);
    std::lock_guard lock(mutex_);
    ++sends_;
    bytesSent_ += length;
    return {ndis::Finish::Now, sendStatus_};
}

ndis::Outcome CountingAdapter::Request(ndis::Binding& binding, PNDIS_REQUEST request) {
    const NDIS_STATUS answer =
        ndis::AnswerStandardOid(*registered_.load(std::memory_order_acquire), binding, *request);
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (pendRequests_) {
        pended_.push_back({&binding, request, answer});
        return {ndis::Finish::Pend};
    }
    return {ndis::Finish::Now, answer};
}

ndis::Outcome CountingAdapter::Reset(ndis::Binding&) { return {}; }

ndis::TransferOutcome CountingAdapter::Transfer(ndis::Binding&, PNDIS_PACKET, UINT, UINT) { return {}; }

}  // namespace vesk::control_test

#include "job.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "adapters/traffic/traffic_adapter.hpp"
#include "client/client.hpp"
#include "nt/core/machine.hpp"
#include "testbench/driver_image.hpp"
#include "ndis/control.hpp"
#include "nt/io/device.hpp"
#include "nt/io/loader.hpp"
#include "nt/io/registry.hpp"
#include "vesx.h"

namespace vesk::tools {
namespace {

// The binding is written under this key and the loader is given the same one, so the two must stay
// equal.
constexpr std::u16string_view kServiceKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vesk";
// Used both for the adapter's device name and for the driver's binding, which have to match. The
// messages in RunJob spell the name out, so they change along with it.
constexpr std::u16string_view kAdapterName = u"vesksim0";

// For printing only: each UTF-16 unit outside ASCII becomes '?', so a surrogate pair gives two.
std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

// Ten characters and the terminator fit in the 16 bytes; 0x20 prints as 0x00000020.
std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// One parked read: its buffer and its overlapped operation.
struct ParkedRead {
    // A parked read holds a pointer into this buffer, so it must not be resized or freed until the
    // operation has completed.
    std::vector<std::uint8_t> buffer;
    client::Overlapped overlapped;
};

}  // namespace

// Reads exactly six bytes from the pointer; the text is 17 characters long.
std::string FormatMac(const std::uint8_t* a) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// The caller must make sure of at least 14 bytes, the Ethernet header. Source is printed before
// destination, the reverse of their order in the frame. A time of 1500000 prints as 1.500000,
// padded on the left.
std::string FormatFrameLine(std::uint64_t timeMicros, const std::uint8_t* frame, std::size_t length) {
    char text[128];
    // The type field is big-endian on the wire: bytes 08 and 00 give 0x0800.
    const unsigned type = (static_cast<unsigned>(frame[12]) << 8) | frame[13];
    std::snprintf(text, sizeof text, "%4llu.%06llu  %s  %s  0x%04x  %zu",
                  static_cast<unsigned long long>(timeMicros / 1000000),
                  static_cast<unsigned long long>(timeMicros % 1000000), FormatMac(frame + 6).c_str(),
                  FormatMac(frame).c_str(), type, length);
    return text;
}

// Returns the first problem found, or an empty string when the options can be used.
std::string CheckJobOptions(const JobOptions& options) {
    // At least one processor is also needed because RunJob takes the frame number modulo this
    // count.
    if (options.processors < 1 || options.processors > 64) return "--processors must be 1 to 64";
    if (options.reads < 1 || options.reads > 255) return "--reads must be 1 to 255 (the handle has 256 packets)";
    // The lower limit is the Ethernet header, the least that FormatFrameLine reads.
    if (options.readSize < 14 || options.readSize > 65536) return "--read-size must be 14 to 65536 bytes";
    for (const auto& frame : options.sends) {
        if (frame.empty()) return "--send needs at least one byte";
    }
    // The lowest bit of the first byte marks a group address: 01:... is rejected, 02:... passes.
    if (options.station && (options.station->at(0) & 1)) return "--station must be a unicast address";
    return {};
}

int RunJob(const JobOptions& options, std::ostream& out, std::ostream& err) {
    if (auto problem = CheckJobOptions(options); !problem.empty()) {
        err << "vesk: " << problem << "\n";
        return 2;
    }
    // The image, when one is given, is mapped before the machine and goes after it.
    std::unique_ptr<testbench::DriverImage> image;
    if (!options.driverImage.empty()) {
        try {
            image = testbench::DriverImage::Map(options.driverImage);
        } catch (const std::exception& error) {
            err << "vesk: " << error.what() << "\n";
            return 1;
        }
    }
    nt::MachineOptions machineOptions;
    machineOptions.specialPool = image != nullptr;  // no sanitizer sees the image's code
    machineOptions.processors = options.processors;
    machineOptions.majorVersion = options.ntMajor;
    machineOptions.minorVersion = options.ntMinor;
    auto machine = std::make_unique<nt::Machine>(machineOptions);
    out << "machine: " << options.processors << " processors, NT " << options.ntMajor << "." << options.ntMinor
        << "\n";

    adapters::TrafficAdapterOptions adapterOptions;
    adapterOptions.adapter.deviceName = u"\\Device\\" + std::u16string(kAdapterName);
    adapterOptions.adapter.stationAddress = kAdapterStation;
    adapterOptions.adapter.permanentAddress = kAdapterStation;
    adapterOptions.adapter.maximumFrameSize = 1500;
    adapterOptions.traffic.seed = options.seed;
    adapterOptions.traffic.station = kAdapterStation;
    auto created = adapters::TrafficAdapter::Create(adapterOptions);
    if (!created) {
        err << "vesk: the simulated adapter: " << created.message() << "\n";
        return 1;
    }
    auto adapter = std::move(created).value();
    out << "adapter: \\Device\\vesksim0, 802.3, station " << FormatMac(kAdapterStation.data())
        << ", traffic seed " << options.seed << "\n";

    (void)nt::registry::CreateKey(kServiceKey);
    (void)nt::registry::SetText(kServiceKey, u"NIC Binding", REG_SZ, kAdapterName);

    nt::io::DriverLoadOptions load;
    load.entry = image != nullptr ? image->Entry() : DriverEntry;
    if (image != nullptr) {
        out << "driver: the image " << options.driverImage << ", mapped at " << Hex32(image->Range().base)
            << ", special pool on\n";
    }
    load.serviceKey = std::u16string(kServiceKey);
    auto loaded = nt::io::LoadDriver(load);
    if (!loaded.Ok()) {
        err << "vesk: DriverEntry failed with " << Hex32(static_cast<std::uint32_t>(loaded.Status())) << "\n";
        return 1;
    }
    for (const auto& protocol : ndis::Protocols()) {
        out << "driver: protocol \"" << Narrow(protocol.name) << "\" registered, NDIS "
            << unsigned{protocol.majorVersion} << "." << unsigned{protocol.minorVersion} << ", bind handler "
            << (protocol.bindHandler ? "present" : "absent") << "\n";
    }
    for (const auto& device : nt::io::DeviceNames(loaded.Value())) {
        out << "driver: device " << Narrow(device) << "\n";
    }

    int exitStatus = 0;
    {
        auto opened = client::CreateFile(u"\\Device\\vesk", client::Identity::Administrator);
        if (!opened.Ok()) {
            err << "vesk: opening \\Device\\vesk failed with " << Hex32(static_cast<std::uint32_t>(opened.Status()))
                << "\n";
            (void)nt::io::UnloadDriver(loaded.Value());
            return 1;
        }
        client::Handle handle = opened.Value();

        auto control = [&](ULONG code, const void* in, ULONG inLength) {
            return client::DeviceIoControl(handle, code, in, inLength, nullptr, 0).status;
        };
        std::vector<std::uint8_t> oid(12);
        const ULONG filterOid = OID_GEN_CURRENT_PACKET_FILTER;
        const ULONG four = 4;
        std::memcpy(oid.data(), &filterOid, 4);
        std::memcpy(oid.data() + 4, &four, 4);
        std::memcpy(oid.data() + 8, &options.packetFilter, 4);
        NTSTATUS filterStatus = client::DeviceIoControl(handle, IOCTL_SET_OID, oid.data(), 12, oid.data(), 12).status;
        const MacAddress station = options.station.value_or(kAdapterStation);
        NTSTATUS stationStatus = control(IOCTL_SET_STATION_ADDRESS, station.data(), 6);
        NTSTATUS acceptStatus = control(options.acceptAll ? IOCTL_ACCEPT_ALL_ON : IOCTL_ACCEPT_ALL_OFF, nullptr, 0);
        out << "handle: bound to \\Device\\vesksim0; packet filter " << Hex32(options.packetFilter) << " ("
            << Hex32(static_cast<std::uint32_t>(filterStatus)) << "), station " << FormatMac(station.data()) << " ("
            << Hex32(static_cast<std::uint32_t>(stationStatus)) << "), accept-all "
            << (options.acceptAll ? "on" : "off") << " (" << Hex32(static_cast<std::uint32_t>(acceptStatus))
            << ")\n";
        if (!NT_SUCCESS(filterStatus) || !NT_SUCCESS(stationStatus) || !NT_SUCCESS(acceptStatus)) exitStatus = 1;

        for (const auto& frame : options.sends) {
            auto sent = client::WriteFile(handle, frame.data(), static_cast<ULONG>(frame.size()));
            out << "sent: " << frame.size() << " bytes, status " << Hex32(static_cast<std::uint32_t>(sent.status))
                << "\n";
        }

        std::vector<std::unique_ptr<ParkedRead>> reads;
        auto park = [&](ParkedRead& read) {
            NTSTATUS status = client::ReadFile(handle, read.buffer.data(), static_cast<ULONG>(read.buffer.size()),
                                               read.overlapped);
            if (status != STATUS_PENDING && !NT_SUCCESS(status)) {
                err << "vesk: a read was refused with " << Hex32(static_cast<std::uint32_t>(status)) << "\n";
                exitStatus = 1;
            }
        };
        for (unsigned i = 0; i < options.reads; ++i) {
            reads.push_back(std::make_unique<ParkedRead>());
            reads.back()->buffer.resize(options.readSize);
            park(*reads.back());
        }

        out << "      time  source             destination        type    length\n";
        for (unsigned n = 0; n < options.frames; ++n) {
            auto received = adapter->ReceiveNext(n % options.processors);
            if (!received) {
                err << "vesk: indicating a frame: " << received.message() << "\n";
                exitStatus = 1;
                break;
            }
            for (auto& read : reads) {
                if (!read->overlapped.Done()) continue;
                client::IoStatus io = read->overlapped.Result();
                if (NT_SUCCESS(io.status) && io.information >= 14) {
                    out << FormatFrameLine(received.value().timeMicros, read->buffer.data(), io.information) << "\n";
                } else {
                    out << "read completed with " << Hex32(static_cast<std::uint32_t>(io.status)) << "\n";
                }
                park(*read);
            }
        }

        std::uint8_t stats[OPEN_STATISTICS_SIZE] = {};
        auto got = client::DeviceIoControl(handle, IOCTL_GET_STATISTICS, stats, sizeof stats, stats, sizeof stats);
        OPEN_STATISTICS counters{};
        std::memcpy(&counters, stats, sizeof counters);
        if (!NT_SUCCESS(got.status)) exitStatus = 1;
        out << "counters: BytesSent " << counters.BytesSent << ", SendsIssued " << counters.SendsIssued
            << ", SendsCompleted " << counters.SendsCompleted << ", FramesIndicated " << counters.FramesIndicated
            << ", FramesDropped " << counters.FramesDropped << ", BytesReceived " << counters.BytesReceived
            << ", ReadsCompleted " << counters.ReadsCompleted << "\n";

        // Closing the handle flushes the parked reads (they complete as cancelled).
        (void)client::CloseHandle(handle);
        for (auto& read : reads) (void)read->overlapped.Wait();
    }

    NTSTATUS unloaded = nt::io::UnloadDriver(loaded.Value());
    if (!NT_SUCCESS(unloaded)) {
        err << "vesk: unloading the driver failed with " << Hex32(static_cast<std::uint32_t>(unloaded)) << "\n";
        exitStatus = 1;
    }
    adapter.reset();
    machine.reset();  // the teardown checks: a leak stops the run with the verifier's report
    image.reset();
    out << "done: handle closed, driver unloaded, nothing left behind\n";
    return exitStatus;
}

}  // namespace vesk::tools

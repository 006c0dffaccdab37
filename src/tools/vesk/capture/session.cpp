#include "session.hpp"

#include <cstring>

#include "ndis/control.hpp"
#include "nt/io/loader.hpp"
#include "nt/io/registry.hpp"
#include "shared/status_names.hpp"
#include "vesx.h"

namespace vesk::tools {
namespace {

constexpr std::u16string_view kServiceKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vesk";

std::string Hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::unique_ptr<Session> Session::Start(unsigned processors, const std::string& driverImage,
                                       const DeviceMaker& makeDevice, SessionProblem& problem) {
    std::unique_ptr<Session> session(new Session);
    if (!driverImage.empty()) {
        try {
            session->image_ = testbench::DriverImage::Map(driverImage);
            session->imagePath_ = driverImage;
        } catch (const std::exception& error) {
            problem = {1, error.what()};
            return nullptr;
        }
    }
    nt::MachineOptions machine;
    machine.specialPool = session->image_ != nullptr;  // no sanitizer sees the image's code
    machine.processors = processors;
    session->machine_ = std::make_unique<nt::Machine>(machine);

    auto device = makeDevice();
    if (!device) {
        problem = {1, device.message()};
        return nullptr;
    }
    session->device_ = std::move(device).value();

    // "NIC Binding" holds the adapter's name without "\Device\".
    std::u16string name = session->device_->NdisName();
    constexpr std::u16string_view prefix = u"\\Device\\";
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    (void)nt::registry::CreateKey(kServiceKey);
    (void)nt::registry::SetText(kServiceKey, u"NIC Binding", REG_SZ, name);

    nt::io::DriverLoadOptions load;
    load.entry = session->image_ != nullptr ? session->image_->Entry() : DriverEntry;
    load.serviceKey = std::u16string(kServiceKey);
    auto loaded = nt::io::LoadDriver(load);
    if (!loaded.Ok()) {
        problem = {1, "DriverEntry failed with " + shared::StatusText(static_cast<std::uint32_t>(loaded.Status()))};
        return nullptr;
    }
    session->driver_ = loaded.Value();
    auto opened = client::CreateFile(u"\\Device\\vesk", client::Identity::Administrator);
    if (!opened.Ok()) {
        problem = {1, "opening \\Device\\vesk failed with " + shared::StatusText(static_cast<std::uint32_t>(opened.Status()))};
        return nullptr;
    }
    session->handle_ = opened.Value();
    return session;
}

void Session::DescribeDriver(std::ostream& err) const {
    if (image_ == nullptr) return;
    err << "driver: the image " << imagePath_ << ", mapped at " << Hex32(static_cast<std::uint32_t>(image_->Range().base))
        << ", special pool on\n";
}

Session::~Session() {
    // Start sets the machine first and Finish resets it last, so a null pointer means the teardown
    // has already run.
    if (machine_) {
        std::ostringstream ignored;
        (void)Finish(ignored);
    }
}

bool Session::Configure(std::uint32_t packetFilter, const MacAddress& station, bool acceptAll, std::ostream& err) {
    std::uint8_t oid[12];
    const ULONG filterOid = OID_GEN_CURRENT_PACKET_FILTER;
    const ULONG four = 4;
    std::memcpy(oid, &filterOid, 4);
    std::memcpy(oid + 4, &four, 4);
    std::memcpy(oid + 8, &packetFilter, 4);
    const auto filter = static_cast<std::uint32_t>(client::DeviceIoControl(handle_, IOCTL_SET_OID, oid, 12, oid, 12).status);
    const auto stationSet = static_cast<std::uint32_t>(
        client::DeviceIoControl(handle_, IOCTL_SET_STATION_ADDRESS, station.data(), 6, nullptr, 0).status);
    const auto accept = static_cast<std::uint32_t>(
        client::DeviceIoControl(handle_, acceptAll ? IOCTL_ACCEPT_ALL_ON : IOCTL_ACCEPT_ALL_OFF, nullptr, 0, nullptr, 0)
            .status);
    err << "handle: packet filter " << Hex32(packetFilter) << " (" << shared::StatusText(filter) << "), station "
        << FormatMac(station.data()) << " (" << shared::StatusText(stationSet) << "), accept-all " << (acceptAll ? "on" : "off")
        << " (" << shared::StatusText(accept) << ")\n";
    return filter == 0 && stationSet == 0 && accept == 0;
}

OPEN_STATISTICS Session::Statistics() const {
    std::uint8_t buffer[OPEN_STATISTICS_SIZE] = {};
    OPEN_STATISTICS stats{};
    auto got = client::DeviceIoControl(handle_, IOCTL_GET_STATISTICS, buffer, sizeof buffer, buffer, sizeof buffer);
    // The copy takes sizeof stats bytes, so OPEN_STATISTICS_SIZE must not be smaller than the
    // structure.
    if (NT_SUCCESS(got.status)) std::memcpy(&stats, buffer, sizeof stats);
    return stats;
}

bool Session::Finish(std::ostream& err) {
    bool good = true;
    if (handle_) {
        (void)client::CloseHandle(handle_);
        handle_ = {};
    }
    if (driver_ != nullptr) {
        const NTSTATUS unloaded = nt::io::UnloadDriver(driver_);
        if (!NT_SUCCESS(unloaded)) {
            err << "vesk: unloading the driver failed with " << shared::StatusText(static_cast<std::uint32_t>(unloaded)) << "\n";
            good = false;
        }
        driver_ = nullptr;
    }
    device_.reset();
    machine_.reset();
    image_.reset();
    return good;
}

}  // namespace vesk::tools

// The one-request commands, and the receive settings a capture makes.
#include "settings.hpp"

#include <cstdio>
#include <cstring>

#include "shared/status_names.hpp"
#include "vesxuser.h"

namespace vesk::cli {
namespace {

// The handle for a one-request command; prints why when there is none.
std::optional<Device> OpenOrSay() {
    std::uint32_t status = 0;
    std::optional<Device> device = Device::Open(&status);
    if (!device) std::fprintf(stderr, "veskcli: %s\n", OpenFailure(status).c_str());
    return device;
}

// "what: STATUS (0x...)" on stdout for a success, stderr for a failure; the exit status.
int Report(const char* what, std::uint32_t status) {
    std::FILE* to = Succeeded(status) ? stdout : stderr;
    std::fprintf(to, "%s%s: %s\n", Succeeded(status) ? "" : "veskcli: ", what, shared::StatusText(status).c_str());
    return Succeeded(status) ? 0 : 1;
}

// Every setting below lasts as long as the handle that made it; the commands say so.
constexpr char kThisHandleOnly[] =
    "(for this handle only: its binding closes with it; capture takes --filter, --station and --accept-all)";

IoResult Plain(HANDLE device, ULONG code, void* in = nullptr, ULONG length = 0) {
    return Control(device, code, in, length, nullptr, 0);
}

}  // namespace

std::string FormatMac(const std::uint8_t* address) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
                  address[4], address[5]);
    return text;
}

IoResult OidRequest(HANDLE device, ULONG code, std::uint32_t oid, std::vector<std::uint8_t>& data) {
    // The driver takes a buffer of the same length both ways, with at least one data byte.
    std::vector<std::uint8_t> buffer(OID_BUFFER_HEADER_SIZE + (data.empty() ? 1 : data.size()), 0);
    const std::uint32_t length = static_cast<std::uint32_t>(data.size());
    std::memcpy(buffer.data(), &oid, 4);
    std::memcpy(buffer.data() + 4, &length, 4);
    if (!data.empty()) std::memcpy(buffer.data() + OID_BUFFER_HEADER_SIZE, data.data(), data.size());
    const ULONG size = static_cast<ULONG>(buffer.size());
    const IoResult result = Control(device, code, buffer.data(), size, buffer.data(), size);
    std::uint32_t answered = 0;
    std::memcpy(&answered, buffer.data() + 4, 4);
    if (Succeeded(result.status) && answered <= data.size()) {
        data.assign(buffer.begin() + OID_BUFFER_HEADER_SIZE, buffer.begin() + OID_BUFFER_HEADER_SIZE + answered);
    }
    return result;
}

bool ApplySettings(HANDLE device, const ReceiveSettings& settings, std::FILE* out) {
    std::vector<std::uint8_t> filter(4);
    std::memcpy(filter.data(), &settings.packetFilter, 4);
    const std::uint32_t filterStatus = OidRequest(device, IOCTL_SET_OID, kOidCurrentPacketFilter, filter).status;
    std::string line = "handle: packet filter ";
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08lx", static_cast<unsigned long>(settings.packetFilter));
    line += std::string(hex) + " (" + shared::StatusText(filterStatus) + ")";
    bool ok = Succeeded(filterStatus);
    // A new handle's station address is all zeros: without one given, the adapter's own is set,
    // so that the frames to and from this machine pass the driver's address filter.
    std::optional<std::array<std::uint8_t, 6>> wanted = settings.station;
    if (!wanted) {
        std::vector<std::uint8_t> current(6);
        const std::uint32_t status = OidRequest(device, IOCTL_QUERY_OID, kOid8023CurrentAddress, current).status;
        if (Succeeded(status) && current.size() == 6) {
            wanted.emplace();
            std::memcpy(wanted->data(), current.data(), 6);
        } else {
            line += ", station not set (the adapter's address: " + shared::StatusText(status) + ")";
        }
    }
    if (wanted) {
        std::array<std::uint8_t, 6> station = *wanted;
        const std::uint32_t status = Plain(device, IOCTL_SET_STATION_ADDRESS, station.data(), 6).status;
        line += ", station " + FormatMac(station.data()) + " (" + shared::StatusText(status) + ")";
        ok = ok && Succeeded(status);
    }
    const std::uint32_t acceptStatus =
        Plain(device, settings.acceptAll ? IOCTL_ACCEPT_ALL_ON : IOCTL_ACCEPT_ALL_OFF).status;
    line += std::string(", accept-all ") + (settings.acceptAll ? "on" : "off") + " (" +
            shared::StatusText(acceptStatus) + ")";
    std::fprintf(out, "%s\n", line.c_str());
    return ok && Succeeded(acceptStatus);
}

int Statistics() {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    OPEN_STATISTICS stats{};
    const IoResult result = Control(device->get(), IOCTL_GET_STATISTICS, &stats, sizeof(stats), &stats, sizeof(stats));
    if (!Succeeded(result.status) || result.information != OPEN_STATISTICS_SIZE) {
        return Report("statistics refused", Succeeded(result.status) ? 0xC0000001 : result.status);
    }
    std::printf("BytesSent %lu\nSendsIssued %lu\nSendsCompleted %lu\nFramesIndicated %lu\nFramesDropped %lu\n"
                "BytesReceived %lu\nReadsCompleted %lu\n",
                static_cast<unsigned long>(stats.BytesSent), static_cast<unsigned long>(stats.SendsIssued),
                static_cast<unsigned long>(stats.SendsCompleted), static_cast<unsigned long>(stats.FramesIndicated),
                static_cast<unsigned long>(stats.FramesDropped), static_cast<unsigned long>(stats.BytesReceived),
                static_cast<unsigned long>(stats.ReadsCompleted));
    return 0;
}

int SetPacketFilter(std::uint32_t filter) {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    std::vector<std::uint8_t> data(4);
    std::memcpy(data.data(), &filter, 4);
    char what[96];
    std::snprintf(what, sizeof(what), "packet filter 0x%08lx %s", static_cast<unsigned long>(filter), kThisHandleOnly);
    return Report(what, OidRequest(device->get(), IOCTL_SET_OID, kOidCurrentPacketFilter, data).status);
}

int SetStation(const std::array<std::uint8_t, 6>& station) {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    std::array<std::uint8_t, 6> copy = station;
    const std::string what = "station " + FormatMac(copy.data()) + " " + kThisHandleOnly;
    return Report(what.c_str(), Plain(device->get(), IOCTL_SET_STATION_ADDRESS, copy.data(), 6).status);
}

int AcceptAll(bool on) {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    const std::string what = std::string("accept-all ") + (on ? "on " : "off ") + kThisHandleOnly;
    return Report(what.c_str(), Plain(device->get(), on ? IOCTL_ACCEPT_ALL_ON : IOCTL_ACCEPT_ALL_OFF).status);
}

int Reset() {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    // The driver does not report a failed reset: its request always ends in success.
    return Report("reset", Plain(device->get(), IOCTL_RESET).status);
}

int QueryOid(std::uint32_t oid, std::uint32_t length) {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    std::vector<std::uint8_t> data(length, 0);
    const IoResult result = OidRequest(device->get(), IOCTL_QUERY_OID, oid, data);
    char what[64];
    std::snprintf(what, sizeof(what), "query 0x%08lx", static_cast<unsigned long>(oid));
    if (!Succeeded(result.status)) return Report(what, result.status);
    std::printf("%s: %s, %lu bytes:", what, shared::StatusText(result.status).c_str(),
                static_cast<unsigned long>(data.size()));
    for (std::uint8_t byte : data) std::printf(" %02x", byte);
    std::printf("\n");
    return 0;
}

int SetOid(std::uint32_t oid, const std::vector<std::uint8_t>& bytes) {
    std::optional<Device> device = OpenOrSay();
    if (!device) return 1;
    std::vector<std::uint8_t> data = bytes;
    const IoResult result = OidRequest(device->get(), IOCTL_SET_OID, oid, data);
    char what[96];
    std::snprintf(what, sizeof(what), "set 0x%08lx, %lu bytes read by the adapter", static_cast<unsigned long>(oid),
                  static_cast<unsigned long>(Succeeded(result.status) ? data.size() : 0));
    return Report(what, result.status);
}

}  // namespace vesk::cli

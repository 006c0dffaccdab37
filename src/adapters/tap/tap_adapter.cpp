#include "adapters/tap/tap_adapter.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapters/host/interface_facts.hpp"
#include "adapters/host/linux_status.hpp"
#include "adapters/tap/tap_link.hpp"

namespace vesk::adapters {
namespace {

constexpr unsigned kVlanTagBytes = 4;

// Turns each byte into one UTF-16 unit without decoding, which is exact for ASCII names.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string OpenProblem(const std::string& name, int error) {
    switch (error) {
        case EPERM:
        case EACCES: return "TAP " + name + ": no permission to create or attach it (needs CAP_NET_ADMIN)";
        case EINVAL: return "TAP " + name + ": the name is taken by an interface that is not a TAP device";
        case EBUSY: return "TAP " + name + ": already attached by another program";
        default: return ErrnoText("TAP " + name + ": TUNSETIFF", error);
    }
}

}  // namespace

ndis::Result<std::unique_ptr<TapAdapter>> TapAdapter::Create(const TapAdapterOptions& options) {
    const std::string& name = options.interfaceName;
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return ndis::Error{"TAP \"" + name + "\": a name is 1 to " + std::to_string(IFNAMSIZ - 1) + " characters"};
    }
    if (options.stationAddress[0] & 1) return ndis::Error{"TAP " + name + ": the station address must be unicast"};

    nt::host::Descriptor device(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK), "tap " + name);
    if (!device) {
        const int error = errno;
        if (error == ENOENT) return ndis::Error{"TAP " + name + ": /dev/net/tun does not exist (no TUN/TAP support)"};
        if (error == EACCES || error == EPERM) {
            return ndis::Error{"TAP " + name + ": no permission to open /dev/net/tun"};
        }
        return ndis::Error{ErrnoText("TAP " + name + ": opening /dev/net/tun", error)};
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(device.Get(), TUNSETIFF, &request) != 0) return ndis::Error{OpenProblem(name, errno)};
    // Attached: carrier is on. A binding may send at once (an ARP request) and expect the answer;
    // Linux must be transmitting on the interface by then, or the answer is discarded. Should the
    // link never come up in the bound, frames are lost as on any link that is down.
    (void)WaitUntilLinuxTransmits(name, std::chrono::seconds(5));

    auto facts = QueryInterface(name);
    if (!facts) return ndis::Error{"TAP " + facts.message()};
    if (facts.value().address == options.stationAddress) {
        return ndis::Error{"TAP " + name + ": the station address is the Linux side's; the adapter needs its own"};
    }

    HostAdapterOptions host;
    host.adapter.deviceName = u"\\Device\\" + Widen(options.ndisName.empty() ? name : options.ndisName);
    host.adapter.stationAddress = options.stationAddress;
    host.adapter.permanentAddress = options.stationAddress;
    host.adapter.maximumFrameSize = std::clamp(facts.value().mtu, 68u, 65521u);
    host.adapter.lookaheadSize = std::min(256u, host.adapter.maximumFrameSize);
    // The Linux side sends frames of up to its MTU behind the header, and a VLAN tag on top.
    host.adapter.largestFrame = std::min(65535u, ndis::kEthernetHeaderSize + kVlanTagBytes + host.adapter.maximumFrameSize);
    host.cpu = options.cpu;
    host.slots = options.slots;
    host.inputEnded = options.inputEnded;

    std::unique_ptr<TapAdapter> adapter(new TapAdapter(host, name, std::move(device)));
    adapter->linuxAddress_ = facts.value().address;
    auto started = adapter->Start([raw = adapter.get()] { raw->Read(); });
    if (!started) return ndis::Error{started.message()};
    return adapter;
}

TapAdapter::TapAdapter(const HostAdapterOptions& options, std::string interfaceName, nt::host::Descriptor device)
    : HostAdapter("TAP " + interfaceName, options), interfaceName_(std::move(interfaceName)), device_(std::move(device)) {}

// Called here because device_, which Read uses, is already destroyed when the base destructor
// runs.
TapAdapter::~TapAdapter() { Shutdown(); }

void TapAdapter::Read() {
    pollfd waits[2] = {{device_.Get(), POLLIN, 0}, {WakeDescriptor(), POLLIN, 0}};
    while (!Stopping()) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            EndInput(ErrnoText(What() + ": poll", errno));
            return;
        }
        // Checked before the device, so a wake ends the loop even with frames still queued.
        if (waits[1].revents != 0) return;
        // Drain what is queued before polling again.
        for (;;) {
            std::span<std::uint8_t> slot = TakeSlot();
            if (slot.empty()) return;
            const ssize_t got = ::read(device_.Get(), slot.data(), slot.size());
            if (got < 0) {
                // Saved before ReturnUnusedSlot, which could change errno.
                const int error = errno;
                ReturnUnusedSlot();
                // Both cases return to poll, which reports at once if frames remain.
                if (error == EAGAIN || error == EINTR) break;
                EndInput(ErrnoText(What() + ": read", error));
                return;
            }
            IndicateSlot(static_cast<std::size_t>(got));
        }
    }
}

NDIS_STATUS TapAdapter::Transmit(std::span<const std::uint8_t> frame) {
    const ssize_t put = ::write(device_.Get(), frame.data(), frame.size());
    if (put == static_cast<ssize_t>(frame.size())) return NDIS_STATUS_SUCCESS;
    // errno has meaning only after a negative result; a short write, such as 1000 of 1514 bytes,
    // counts as EIO.
    const int error = put < 0 ? errno : EIO;
    if (MeansInterfaceDown(error)) Port().SetConnected(false);
    NoteProblem(ErrnoText(What() + ": a send of " + std::to_string(frame.size()) + " bytes", error));
    return SendStatusFromErrno(error);
}

}  // namespace vesk::adapters

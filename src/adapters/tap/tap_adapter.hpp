// An adapter whose wire is a Linux TAP device (/dev/net/tun, IFF_TAP | IFF_NO_PI): what the Linux
// stack sends out of the TAP interface is received here, and what the bindings send arrives at
// the Linux stack as received on that interface. The adapter is the far end of the wire, so its
// station address is its own, distinct from the Linux side's. Frames come whole up to the Linux
// side's MTU behind the header with a VLAN tag on top (LargestFrame()).
#pragma once

#include <memory>
#include <string>

#include "adapters/host/host_adapter.hpp"

namespace vesk::adapters {

struct TapAdapterOptions {
    // The Linux interface: created when missing (needs CAP_NET_ADMIN), attached to when present.
    // The adapter registers as "\Device\<ndisName>", or "\Device\<interfaceName>" when that is empty.
    std::string interfaceName = "vesk0";
    std::string ndisName;
    // The adapter's station address; unicast, and not the Linux side's (checked at creation).
    ndis::MacAddress stationAddress{0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
    unsigned cpu = 0;        // the adapter processor
    unsigned slots = 64;     // frames in flight towards NDIS
    InputEndHandler inputEnded;
};

class TapAdapter final : public HostAdapter {
public:
    // Opens or creates the interface and registers; the error names the interface and the cause
    // (no /dev/net/tun, no permission, a name in use by a device of another kind, ...).
    static ndis::Result<std::unique_ptr<TapAdapter>> Create(const TapAdapterOptions& options);
    ~TapAdapter() override;

    const std::string& InterfaceName() const noexcept { return interfaceName_; }
    ndis::MacAddress LinuxAddress() const noexcept { return linuxAddress_; }

private:
    TapAdapter(const HostAdapterOptions& options, std::string interfaceName, nt::host::Descriptor device);
    NDIS_STATUS Transmit(std::span<const std::uint8_t> frame) override;
    void Read();

    std::string interfaceName_;
    ndis::MacAddress linuxAddress_{};
    nt::host::Descriptor device_;
};

}  // namespace vesk::adapters

// An adapter on an existing Linux interface (one end of a veth pair, say), through libpcap: the
// capture is opened in immediate mode, promiscuous, with the kernel buffer size asked for, and
// sees the frames that arrive on the interface (not those the Linux stack sends out of it); sends
// go out with pcap_inject. The station address and the largest frame are the interface's own.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapters/host/host_adapter.hpp"

struct pcap;
struct pcap_pkthdr;

namespace vesk::adapters {

struct LiveAdapterOptions {
    std::string interfaceName;  // an existing interface
    std::string ndisName;       // "\Device\<ndisName>"; empty: the interface name
    unsigned bufferBytes = 8u << 20;  // the kernel's capture buffer
    unsigned cpu = 0;
    unsigned slots = 64;
    InputEndHandler inputEnded;
};

struct LiveCaptureCounters {
    std::uint64_t kernelDropped = 0;  // frames the kernel dropped for want of buffer (pcap_stats)
};

class LiveAdapter final : public HostAdapter {
public:
    // The error names the interface and the cause: no such interface, no permission (needs
    // CAP_NET_RAW), the interface down, not an Ethernet interface.
    static ndis::Result<std::unique_ptr<LiveAdapter>> Create(const LiveAdapterOptions& options);
    ~LiveAdapter() override;

    LiveCaptureCounters CaptureCounters() const;

private:
    struct PcapCloser {
        void operator()(pcap* handle) const noexcept;
    };
    LiveAdapter(const HostAdapterOptions& options, std::string interfaceName);
    NDIS_STATUS Transmit(std::span<const std::uint8_t> frame) override;
    void Read();
    static void OnFrame(unsigned char* self, const pcap_pkthdr* header, const unsigned char* bytes);

    std::string interfaceName_;
    std::unique_ptr<pcap, PcapCloser> capture_;
    nt::host::Counted captureCounted_;
    std::mutex sendLock_;
};

}  // namespace vesk::adapters

#include "adapters/live/live_adapter.hpp"

#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapters/host/interface_facts.hpp"
#include "adapters/host/linux_status.hpp"

namespace vesk::adapters {
namespace {

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string ActivateProblem(const std::string& name, int code, pcap_t* handle) {
    const std::string detail = pcap_geterr(handle);
    switch (code) {
        case PCAP_ERROR_NO_SUCH_DEVICE: return "interface " + name + ": no such interface";
        case PCAP_ERROR_PERM_DENIED: return "interface " + name + ": no permission to capture (needs CAP_NET_RAW)";
        case PCAP_ERROR_IFACE_NOT_UP: return "interface " + name + ": the interface is down";
        case PCAP_ERROR_PROMISC_PERM_DENIED:
            return "interface " + name + ": no permission for promiscuous mode (needs CAP_NET_ADMIN)";
        default: return "interface " + name + ": " + pcap_statustostr(code) + (detail.empty() ? "" : ": " + detail);
    }
}

}  // namespace

void LiveAdapter::PcapCloser::operator()(pcap* handle) const noexcept { pcap_close(handle); }

ndis::Result<std::unique_ptr<LiveAdapter>> LiveAdapter::Create(const LiveAdapterOptions& options) {
    const std::string& name = options.interfaceName;
    auto facts = QueryInterface(name);
    if (!facts) return ndis::Error{facts.message()};
    if (facts.value().address[0] & 1) return ndis::Error{"interface " + name + ": its address is not unicast"};

    HostAdapterOptions host;
    host.adapter.deviceName = u"\\Device\\" + Widen(options.ndisName.empty() ? name : options.ndisName);
    host.adapter.stationAddress = facts.value().address;
    host.adapter.permanentAddress = facts.value().address;
    host.adapter.maximumFrameSize = std::clamp(facts.value().mtu, 68u, 65521u);
    host.adapter.lookaheadSize = std::min(256u, host.adapter.maximumFrameSize);
    host.adapter.connected = facts.value().up;
    host.cpu = options.cpu;
    host.slots = options.slots;
    host.inputEnded = options.inputEnded;
    std::unique_ptr<LiveAdapter> adapter(new LiveAdapter(host, name));

    char error[PCAP_ERRBUF_SIZE] = {};
    adapter->capture_.reset(pcap_create(name.c_str(), error));
    if (!adapter->capture_) return ndis::Error{"interface " + name + ": " + error};
    adapter->captureCounted_ = nt::host::Counted(nt::host::Kind::Descriptor, "live capture " + name);
    pcap_t* capture = adapter->capture_.get();
    (void)pcap_set_snaplen(capture, static_cast<int>(ndis::kEthernetHeaderSize + host.adapter.maximumFrameSize));
    (void)pcap_set_promisc(capture, 1);
    (void)pcap_set_immediate_mode(capture, 1);
    (void)pcap_set_buffer_size(capture, static_cast<int>(std::min(options.bufferBytes, 1u << 30)));
    const int activated = pcap_activate(capture);
    if (activated < 0) return ndis::Error{ActivateProblem(name, activated, capture)};
    if (pcap_datalink(capture) != DLT_EN10MB) return ndis::Error{"interface " + name + ": not an Ethernet interface"};
    // The frames that arrive from the wire; what the Linux stack or a binding sends is not received back.
    if (pcap_setdirection(capture, PCAP_D_IN) != 0) {
        return ndis::Error{"interface " + name + ": choosing incoming frames: " + pcap_geterr(capture)};
    }
    if (pcap_setnonblock(capture, 1, error) != 0) return ndis::Error{"interface " + name + ": " + error};

    auto started = adapter->Start([raw = adapter.get()] { raw->Read(); });
    if (!started) return ndis::Error{started.message()};
    return adapter;
}

LiveAdapter::LiveAdapter(const HostAdapterOptions& options, std::string interfaceName)
    : HostAdapter("interface " + interfaceName, options), interfaceName_(std::move(interfaceName)) {}

LiveAdapter::~LiveAdapter() { Shutdown(); }

LiveCaptureCounters LiveAdapter::CaptureCounters() const {
    pcap_stat stats{};
    LiveCaptureCounters counters;
    if (capture_ && pcap_stats(capture_.get(), &stats) == 0) counters.kernelDropped = stats.ps_drop;
    return counters;
}

void LiveAdapter::OnFrame(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes) {
    auto* self = reinterpret_cast<LiveAdapter*>(user);
    std::span<std::uint8_t> slot = self->TakeSlot();
    if (slot.empty()) {
        pcap_breakloop(self->capture_.get());
        return;
    }
    const std::size_t length = std::min<std::size_t>(header->caplen, slot.size());
    std::memcpy(slot.data(), bytes, length);
    self->IndicateSlot(length);
}

void LiveAdapter::Read() {
    pollfd waits[2] = {{pcap_get_selectable_fd(capture_.get()), POLLIN, 0}, {WakeDescriptor(), POLLIN, 0}};
    while (!Stopping()) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            EndInput(ErrnoText(What() + ": poll", errno));
            return;
        }
        if (waits[1].revents != 0) return;
        const int got = pcap_dispatch(capture_.get(), -1, &LiveAdapter::OnFrame, reinterpret_cast<unsigned char*>(this));
        if (got == PCAP_ERROR_BREAK) return;
        if (got < 0) {
            const std::string detail = pcap_geterr(capture_.get());
            if (got == PCAP_ERROR_IFACE_NOT_UP || detail.find("went down") != std::string::npos) {
                Port().SetConnected(false);
                EndInput(What() + ": the interface went down");
            } else {
                EndInput(What() + ": " + detail);
            }
            return;
        }
    }
}

NDIS_STATUS LiveAdapter::Transmit(std::span<const std::uint8_t> frame) {
    std::lock_guard hold(sendLock_);  // one sender at a time: the handle's error text is shared
    const int put = pcap_inject(capture_.get(), frame.data(), frame.size());
    if (put == static_cast<int>(frame.size())) return NDIS_STATUS_SUCCESS;
    const int error = put < 0 ? errno : EIO;
    if (MeansInterfaceDown(error)) Port().SetConnected(false);
    NoteProblem(What() + ": a send of " + std::to_string(frame.size()) + " bytes: " + pcap_geterr(capture_.get()));
    return SendStatusFromErrno(error);
}

}  // namespace vesk::adapters

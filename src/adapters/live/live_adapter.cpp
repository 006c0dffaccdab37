#include "adapters/live/live_adapter.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "adapters/host/interface_facts.hpp"
#include "adapters/host/linux_status.hpp"

namespace vesk::adapters {
namespace {

// Blocks are the smallest that hold the largest frame with the ring's headers (a page at least):
// a flood then hands the bindings fewer frames at once than a client keeps reads parked, and at a
// low rate, where the timer hands a block over with a frame or two in it, the ring holds many.
constexpr std::size_t kBlockOverhead = 256;
constexpr std::size_t kMostRingBytes = std::size_t{1} << 30;
constexpr unsigned kBlockTimeoutMs = 1;
constexpr unsigned kFrameBytes = 2048;  // the ring's nominal frame; TPACKET_V3 packs frames tighter
constexpr std::size_t kVlanTagBytes = 4;

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

bool SetOption(int fd, int level, int name, const void* value, socklen_t size) {
    return ::setsockopt(fd, level, name, value, size) == 0;
}

}  // namespace

// The mapped receive ring.
class LiveAdapter::Ring {
public:
    Ring(void* base, std::size_t size) : base_(static_cast<std::uint8_t*>(base)), size_(size) {}
    ~Ring() { (void)::munmap(base_, size_); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    std::uint8_t* Base() const noexcept { return base_; }

private:
    std::uint8_t* base_;
    std::size_t size_;
};

struct LiveAdapter::Block {
    tpacket_block_desc* desc = nullptr;
    // The reader's while it walks the block, and one for each burst of it in flight; the last to
    // go hands the block back to the kernel.
    std::atomic<unsigned> holds{0};
    // From the reader taking the block until it is the kernel's again.
    std::atomic<bool> ours{false};
};

struct LiveAdapter::Burst {
    ndis::Indication indication;
    ndis::RawFrame frames[kBurstFrames];
    std::size_t count = 0;
    Block* block = nullptr;
    LiveAdapter* owner = nullptr;
    Burst* next = nullptr;  // on the free list
};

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
    host.adapter.largestFrame =
        std::min(65535u, static_cast<unsigned>(ndis::kEthernetHeaderSize + kVlanTagBytes) + host.adapter.maximumFrameSize);
    host.adapter.connected = facts.value().up;
    host.cpu = options.cpu;
    host.slots = options.slots;
    host.inputEnded = options.inputEnded;
    std::unique_ptr<LiveAdapter> adapter(new LiveAdapter(host, name));
    adapter->framesWanted_ = options.framesWanted;
    adapter->indicateOutgoing_ = options.indicateOutgoing;
    adapter->indicateIncoming_ = options.indicateIncoming;
    if (auto opened = adapter->OpenRing(options, facts.value().index); !opened) return ndis::Error{opened.message()};
    // Loopback frames carry an Ethernet header too (addresses of zeros).
    if (facts.value().linkType != ARPHRD_ETHER && facts.value().linkType != ARPHRD_LOOPBACK) {
        return ndis::Error{"interface " + name + ": not an Ethernet interface"};
    }

    auto started = adapter->Start([raw = adapter.get()] { raw->Read(); });
    if (!started) return ndis::Error{started.message()};
    return adapter;
}

LiveAdapter::LiveAdapter(const HostAdapterOptions& options, std::string interfaceName)
    : HostAdapter("interface " + interfaceName, options), interfaceName_(std::move(interfaceName)) {}

LiveAdapter::~LiveAdapter() { Shutdown(); }

ndis::Result<void> LiveAdapter::OpenRing(const LiveAdapterOptions& options, int interfaceIndex) {
    const std::string& name = interfaceName_;
    // Bound to the interface only once the ring is there: no frame of another interface gets in.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == EPERM || errno == EACCES) {
            return ndis::Error{"interface " + name + ": no permission to capture (needs CAP_NET_RAW)"};
        }
        return ndis::Error{ErrnoText("interface " + name + ": socket(AF_PACKET)", errno)};
    }
    socket_ = nt::host::Descriptor(fd, "live capture " + name);
    auto failed = [&](const std::string& step) { return ndis::Error{ErrnoText("interface " + name + ": " + step, errno)}; };

    const int version = TPACKET_V3;
    if (!SetOption(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version)) return failed("TPACKET_V3");
    // Room in front of each frame to put back a VLAN tag the device took out.
    const unsigned reserve = kVlanTagBytes;
    if (!SetOption(fd, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof reserve)) return failed("PACKET_RESERVE");
    frameLimit_ = LargestFrame();
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t blockBytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
    while (blockBytes < frameLimit_ + kVlanTagBytes + kBlockOverhead) blockBytes *= 2;
    const std::size_t ringBytes = std::min<std::size_t>(options.bufferBytes, kMostRingBytes);
    const std::size_t blocks = std::max<std::size_t>(ringBytes / blockBytes, 2);
    tpacket_req3 request{};
    request.tp_block_size = static_cast<unsigned>(blockBytes);
    request.tp_block_nr = static_cast<unsigned>(blocks);
    const std::size_t frameBytes = std::min<std::size_t>(kFrameBytes, blockBytes);
    request.tp_frame_size = static_cast<unsigned>(frameBytes);
    request.tp_frame_nr = static_cast<unsigned>(blockBytes / frameBytes * blocks);
    request.tp_retire_blk_tov = kBlockTimeoutMs;
    if (!SetOption(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request)) return failed("the receive ring");
    void* base = ::mmap(nullptr, blockBytes * blocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return failed("mapping the receive ring");
    ring_ = std::make_unique<Ring>(base, blockBytes * blocks);
    blocks_ = std::make_unique<Block[]>(blocks);
    blockCount_ = blocks;
    for (std::size_t i = 0; i < blocks; ++i) {
        blocks_[i].desc = reinterpret_cast<tpacket_block_desc*>(ring_->Base() + i * blockBytes);
    }
    const unsigned burstCount = std::clamp(options.slots, 1u, 4096u);
    bursts_ = std::make_unique<Burst[]>(burstCount);
    for (unsigned i = 0; i < burstCount; ++i) {
        Burst& burst = bursts_[i];
        burst.owner = this;
        burst.indication.context = &burst;
        burst.indication.delivered = &LiveAdapter::BurstDone;
        burst.next = freeBursts_;
        freeBursts_ = &burst;
    }
    freeCount_ = burstCount;
    burstRefill_ = std::max(1u, burstCount / 2);

    // Left out, the frames this host sends never reach the ring (older kernels lack the option:
    // the reader skips them itself). The socket's own sends never come back to it either way.
    if (!indicateOutgoing_) {
        const int one = 1;
        (void)SetOption(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    }
    packet_mreq promiscuous{};
    promiscuous.mr_ifindex = interfaceIndex;
    promiscuous.mr_type = PACKET_MR_PROMISC;
    if (!SetOption(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous)) {
        if (errno == EPERM) return ndis::Error{"interface " + name + ": no permission for promiscuous mode (needs CAP_NET_ADMIN)"};
        return failed("promiscuous mode");
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = interfaceIndex;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENODEV || errno == ENXIO) return ndis::Error{"interface " + name + ": no such interface"};
        return failed("bind");
    }
    // Binding to an interface that is down succeeds and leaves the error on the socket.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == ENETDOWN) {
        return ndis::Error{"interface " + name + ": the interface is down"};
    }
    return {};
}

LiveCaptureCounters LiveAdapter::CaptureCounters() const {
    std::lock_guard hold(statsLock_);
    tpacket_stats_v3 stats{};
    socklen_t size = sizeof stats;
    // The kernel's counters start again from zero at each reading: they are added up here.
    if (socket_ && ::getsockopt(socket_.Get(), SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) {
        kernelDropped_ += stats.tp_drops;
    }
    return {kernelDropped_};
}

void LiveAdapter::Read() {
    pollfd waits[2] = {{socket_.Get(), POLLIN, 0}, {WakeDescriptor(), POLLIN, 0}};
    std::size_t next = 0;
    while (!Stopping()) {
        Block& block = blocks_[next];
        // The kernel fills the blocks in turn; this one may still be on its way to the bindings.
        if (!AwaitRelease(block)) return;
        if ((__atomic_load_n(&block.desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            // The socket polls readable while the block before the one it fills is not the
            // kernel's: the reader waits for the bindings to give that one back first.
            if (!AwaitRelease(blocks_[(next + blockCount_ - 1) % blockCount_])) return;
            if ((__atomic_load_n(&block.desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0) continue;
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                EndInput(ErrnoText(What() + ": poll", errno));
                return;
            }
            if (waits[1].revents != 0) return;
            if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                int error = 0;
                socklen_t size = sizeof error;
                if (::getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                if (error == 0 && (waits[0].revents & POLLERR) != 0) continue;  // taken meanwhile
                if (error == 0 || MeansInterfaceDown(error)) {
                    Port().SetConnected(false);
                    EndInput(What() + ": the interface went down");
                } else {
                    EndInput(ErrnoText(What() + ": receiving", error));
                }
                return;
            }
            continue;
        }
        if (!IndicateBlock(block)) return;
        next = (next + 1) % blockCount_;
    }
}

bool LiveAdapter::AwaitRelease(Block& block) {
    if (!block.ours.load()) return true;
    // Sequentially consistent with DropHold's release and its look at awaited_: either it sees
    // this block awaited and wakes the reader, or the reader sees the block released.
    awaited_.store(&block);
    const bool going = WaitFor([&block] { return !block.ours.load(); });
    awaited_.store(nullptr);
    return going;
}

bool LiveAdapter::IndicateBlock(Block& block) {
    tpacket_block_desc* desc = block.desc;
    const std::uint32_t count = desc->hdr.bh1.num_pkts;
    std::uint8_t* at = reinterpret_cast<std::uint8_t*>(desc) + desc->hdr.bh1.offset_to_first_pkt;
    block.ours.store(true, std::memory_order_relaxed);
    block.holds.store(1, std::memory_order_relaxed);
    std::uint64_t received = 0;
    std::uint64_t refused = 0;
    std::string problem;
    Burst* burst = nullptr;
    std::size_t room = 0;  // frames the burst being filled may still take
    bool going = true;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto* packet = reinterpret_cast<tpacket3_hdr*>(at);
        at += packet->tp_next_offset;
        const auto* from =
            reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<std::uint8_t*>(packet) + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        if (from->sll_pkttype == PACKET_OUTGOING ? !indicateOutgoing_ : !indicateIncoming_) continue;
        std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(packet) + packet->tp_mac;
        std::size_t length = packet->tp_snaplen;
        if ((packet->tp_status & TP_STATUS_VLAN_VALID) != 0 && length >= 2 * 6) {
            // The device took the VLAN tag out; it goes back behind the addresses, in the room
            // PACKET_RESERVE leaves in front of the frame.
            const std::uint16_t tpid =
                (packet->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? packet->hv1.tp_vlan_tpid : ETH_P_8021Q;
            const std::uint16_t tci = packet->hv1.tp_vlan_tci;
            std::memmove(bytes - kVlanTagBytes, bytes, 2 * 6);
            bytes -= kVlanTagBytes;
            const std::uint8_t tag[kVlanTagBytes] = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
                                                     static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)};
            std::memcpy(bytes + 2 * 6, tag, sizeof tag);
            length += kVlanTagBytes;
        }
        ++received;
        // The kernel cut it to the ring's room, or it is longer than the largest frame (a device
        // that merges segments): left out and counted, never indicated as if whole.
        const bool whole = packet->tp_snaplen == packet->tp_len;
        auto frame = whole && length <= frameLimit_ ? Port().Frame(std::span<const std::uint8_t>(bytes, length))
                                                    : ndis::Result<ndis::RawFrame>(ndis::Error{
                                                          "a frame of " + std::to_string(packet->tp_len) +
                                                          " bytes, longer than the largest it brings whole (" +
                                                          std::to_string(frameLimit_) + "), left out"});
        if (!frame) {
            ++refused;
            if (problem.empty()) problem = What() + ": " + frame.message();
            continue;
        }
        if (burst == nullptr) {
            // Counted before any wait, so that the figures read meanwhile are up to date.
            CountReceived(received, refused, problem);
            received = refused = 0;
            room = AwaitAllowance();
            if (room == 0 || (burst = TakeBurst()) == nullptr) {
                going = false;
                break;
            }
        }
        burst->frames[burst->count++] = frame.value();
        if (--room == 0) {
            burst->block = &block;
            SendBurst(*burst);
            burst = nullptr;
        }
    }
    if (burst != nullptr) {
        burst->block = &block;
        SendBurst(*burst);
    }
    CountReceived(received, refused, problem);
    DropHold(block);
    return going;
}

std::int64_t LiveAdapter::Allowance() {
    // More than any reader parks; within a 32-bit size_t, which the target word size has.
    constexpr std::size_t kPlenty = std::size_t{1} << 30;
    // The frames on their way are read first: a burst that fills reads and is done between the two
    // readings is then still subtracted, instead of its reads' ends missing from framesWanted while
    // its frames are no longer counted here.
    const std::int64_t inFlight = framesInFlight_.load();
    const std::size_t wanted = std::min(framesWanted_(), kPlenty);
    std::size_t most = wantedMost_.load(std::memory_order_relaxed);
    while (wanted < kPlenty && wanted > most && !wantedMost_.compare_exchange_weak(most, wanted, std::memory_order_relaxed)) {
    }
    return static_cast<std::int64_t>(wanted) - inFlight;
}

bool LiveAdapter::AllowanceEnough() {
    // Half of the most the reader ever wanted at once, up to a few bursts: a reader out of
    // allowance goes on when a good part has come back, not at each read parked.
    const std::size_t most = wantedMost_.load(std::memory_order_relaxed);
    const auto enough = static_cast<std::int64_t>(std::clamp<std::size_t>(most / 2, 1, 4 * kBurstFrames));
    return Allowance() >= enough;
}

std::size_t LiveAdapter::AwaitAllowance() {
    if (!framesWanted_) return kBurstFrames;
    for (;;) {
        // Looked at again after each wait: the room may have gone meanwhile (reads cancelled),
        // and a frame sent without it would find no read.
        const std::int64_t allowance = Allowance();
        if (allowance > 0) return static_cast<std::size_t>(std::min<std::int64_t>(allowance, kBurstFrames));
        // Sequentially consistent with Grant and BurstDone: either they see the reader waiting
        // and wake it, or the reader sees what they changed.
        allowanceAwaited_.store(true);
        const bool going = WaitFor([this] { return AllowanceEnough(); });
        allowanceAwaited_.store(false);
        if (!going) return 0;
    }
}

void LiveAdapter::Grant() {
    if (allowanceAwaited_.load() && AllowanceEnough()) WakeReader();
}

LiveAdapter::Burst* LiveAdapter::TakeBurst() {
    {
        std::lock_guard hold(burstLock_);
        if (Burst* burst = freeBursts_; burst != nullptr) {
            freeBursts_ = burst->next;
            --freeCount_;
            return burst;
        }
    }
    // Out of bursts: the reader sleeps until many have come back, not one wake-up for each.
    if (!WaitFor([this] {
            std::lock_guard hold(burstLock_);
            return freeCount_ >= burstRefill_;
        })) {
        return nullptr;
    }
    std::lock_guard hold(burstLock_);
    Burst* burst = freeBursts_;
    freeBursts_ = burst->next;
    --freeCount_;
    return burst;
}

void LiveAdapter::SendBurst(Burst& burst) {
    Block& block = *burst.block;
    block.holds.fetch_add(1, std::memory_order_relaxed);  // the reader's hold keeps it above one
    framesInFlight_ += static_cast<std::int64_t>(burst.count);
    if (IndicateBurst(burst.indication, std::span<const ndis::RawFrame>(burst.frames, burst.count))) return;
    framesInFlight_ -= static_cast<std::int64_t>(burst.count);
    block.holds.fetch_sub(1, std::memory_order_relaxed);
    burst.count = 0;
    burst.block = nullptr;
    std::lock_guard hold(burstLock_);
    burst.next = freeBursts_;
    freeBursts_ = &burst;
    ++freeCount_;
}

void LiveAdapter::BurstDone(ndis::Indication& indication) {
    auto* burst = static_cast<Burst*>(indication.context);
    LiveAdapter* self = burst->owner;
    Block* block = burst->block;
    self->framesInFlight_ -= static_cast<std::int64_t>(burst->count);
    burst->count = 0;
    burst->block = nullptr;
    bool refilled = false;
    {
        std::lock_guard hold(self->burstLock_);
        burst->next = self->freeBursts_;
        self->freeBursts_ = burst;
        refilled = ++self->freeCount_ == self->burstRefill_;
    }
    const bool released = self->DropHold(*block);
    self->BurstDelivered(refilled || (released && self->awaited_.load() == block) ||
                         (self->allowanceAwaited_.load() && self->AllowanceEnough()));
}

bool LiveAdapter::DropHold(Block& block) noexcept {
    if (block.holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    __atomic_store_n(&block.desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    block.ours.store(false);
    return true;
}

NDIS_STATUS LiveAdapter::Transmit(std::span<const std::uint8_t> frame) {
    const ssize_t put = ::send(socket_.Get(), frame.data(), frame.size(), 0);
    if (put == static_cast<ssize_t>(frame.size())) return NDIS_STATUS_SUCCESS;
    const int error = put < 0 ? errno : EIO;
    if (MeansInterfaceDown(error)) Port().SetConnected(false);
    NoteProblem(ErrnoText(What() + ": a send of " + std::to_string(frame.size()) + " bytes", error));
    return SendStatusFromErrno(error);
}

}  // namespace vesk::adapters

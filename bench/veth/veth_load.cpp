// The load and the raw receivers of bench/capture_vs_tcpdump.sh, run inside its namespaces:
//   bench_veth_load send IFACE COUNT RATE      COUNT 64-byte frames on IFACE, RATE frames/s (0: flat
//                                              out, sendmmsg batches); prints "offered N"
//   bench_veth_load recv pcap|packet|ring IFACE IDLE_MS
//                                              receives on IFACE through libpcap (immediate mode,
//                                              promiscuous, 8 MiB buffer, inbound only), an AF_PACKET
//                                              socket (recvmmsg batches) or a TPACKET_V3 ring (16 KiB
//                                              blocks, 1 ms block timeout, 8 MiB, inbound only: as the
//                                              live adapter opens it); prints "ready", then, once no frame has
//                                              come for IDLE_MS after the first, the count, the
//                                              rate from first to last frame and the kernel's drops
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t kEtherType = 0x88B5;  // local experimental
constexpr std::size_t kFrameBytes = 64;
constexpr unsigned kBatch = 64;
using Clock = std::chrono::steady_clock;

// Prints the text for errno, so it must be called straight after the failing call, before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_veth_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Opens a raw packet socket for all protocols and binds it to one interface; the caller closes it.
// An unknown interface name gives index 0, which is rejected because binding to 0 would mean every
// interface.
int PacketSocket(const char* iface) {
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) Fail("socket(AF_PACKET)");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(iface));
    if (address.sll_ifindex == 0) Fail(std::string("interface ") + iface);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
    return fd;
}

// Sends copies of one broadcast frame until `count` have been accepted by the kernel, then prints
// the rate reached. A positive rate spaces the frames out; zero sends as fast as the socket takes
// them.
int Send(const char* iface, std::uint64_t count, double rate) {
    const int fd = PacketSocket(iface);
    std::array<std::uint8_t, kFrameBytes> frame{};
    std::memset(frame.data(), 0xFF, 6);
    // Gives the source address 08:09:0A:0B:0C:0D. The first byte is even, so it is a unicast
    // address.
    for (std::size_t i = 6; i < 12; ++i) frame[i] = static_cast<std::uint8_t>(0x02 + i);
    frame[12] = kEtherType >> 8;
    frame[13] = kEtherType & 0xFF;
    // All messages point at this one vector, so a batch sends the same 64 bytes repeatedly without
    // needing a buffer per message.
    iovec vector{frame.data(), frame.size()};
    std::vector<mmsghdr> messages(kBatch);
    for (auto& message : messages) {
        message.msg_hdr = {};
        message.msg_hdr.msg_iov = &vector;
        message.msg_hdr.msg_iovlen = 1;
    }
    // Paced sends go one frame at a time against a schedule, flat out a batch per call.
    const unsigned batch = rate > 0 ? 1 : kBatch;
    const auto start = Clock::now();
    std::uint64_t offered = 0;
    while (offered < count) {
        if (rate > 0) {
            // Due times are counted from the start and not from the previous send, so delays do
            // not add up: at 1000 frames/s, frame 500 is due 0.5 s after the start. A late sender
            // skips the wait until it has caught up.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(offered) / rate));
            // Spins instead of sleeping, because a sleep can overrun the short gaps between frames
            // at high rates.
            while (Clock::now() < due) {
            }
        }
        // Keeps the last batch from passing the count: 100 frames flat out go as 64 and then 36.
        const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(batch, count - offered));
        const int sent = sendmmsg(fd, messages.data(), want, 0);
        // sendmmsg may accept only part of a batch, so only what it reports is counted. A full
        // queue (ENOBUFS or EAGAIN) is not an error here: the loop tries again.
        if (sent > 0) offered += static_cast<unsigned>(sent);
        else if (errno != ENOBUFS && errno != EAGAIN) Fail("sendmmsg");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("offered %llu frames in %.3f s (%.0f frames/s)\n", static_cast<unsigned long long>(offered), seconds,
                static_cast<double>(offered) / seconds);
    close(fd);
    return 0;
}

struct Tally {
    std::uint64_t frames = 0;
    Clock::time_point first{}, last{};
    void Add(std::uint64_t n) {
        // An empty poll must leave `last` alone, or the idle time would never run out.
        if (n == 0) return;
        last = Clock::now();
        if (frames == 0) first = last;
        frames += n;
    }
    // False until the first frame has come, so a receiver waits without limit for the load to
    // start.
    bool Idle(std::chrono::milliseconds idle) const { return frames != 0 && Clock::now() - last >= idle; }
};

// The time runs from the first counted batch to the last, which leaves out the idle wait at the
// end. If all frames came in one batch the two times are equal, and the rate is printed as 0
// instead of dividing by zero.
void Report(const char* how, const Tally& tally, std::uint64_t dropped) {
    const double seconds = std::chrono::duration<double>(tally.last - tally.first).count();
    std::printf("%s: received %llu frames in %.3f s: %.0f frames/s, %llu dropped by the kernel\n", how,
                static_cast<unsigned long long>(tally.frames), seconds,
                seconds > 0 ? static_cast<double>(tally.frames) / seconds : 0.0,
                static_cast<unsigned long long>(dropped));
}

int ReceivePcap(const char* iface, std::chrono::milliseconds idle) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_create(iface, error);
    if (capture == nullptr) {
        std::fprintf(stderr, "bench_veth_load: %s\n", error);
        return 1;
    }
    (void)pcap_set_snaplen(capture, 1514);
    (void)pcap_set_promisc(capture, 1);
    (void)pcap_set_immediate_mode(capture, 1);
    (void)pcap_set_buffer_size(capture, 8 << 20);
    // pcap_activate returns positive values for mere warnings, so only negative ones fail. The
    // direction can be set only on an activated handle. Non-blocking mode lets the loop come back
    // to its idle check when no frames arrive.
    if (pcap_activate(capture) < 0 || pcap_setdirection(capture, PCAP_D_IN) != 0 ||
        pcap_setnonblock(capture, 1, error) != 0) {
        std::fprintf(stderr, "bench_veth_load: %s: %s\n", iface, pcap_geterr(capture));
        return 1;
    }
    std::printf("ready\n");
    // Without the flush, "ready" would stay in the buffer when stdout is a pipe, and a script
    // waiting for it would not start the load.
    std::fflush(stdout);
    Tally tally;
    pollfd waiter{pcap_get_selectable_fd(capture), POLLIN, 0};
    // It captures nothing, so it converts to the plain function pointer libpcap wants; the counter
    // travels through the user pointer.
    const auto count = [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<std::uint64_t*>(user); };
    // The poll ends after at most 10 ms even without traffic, so idleness is noticed to within
    // about that time.
    while (!tally.Idle(idle)) {
        (void)poll(&waiter, 1, 10);
        std::uint64_t got = 0;
        if (pcap_dispatch(capture, -1, count, reinterpret_cast<u_char*>(&got)) < 0) {
            std::fprintf(stderr, "bench_veth_load: %s\n", pcap_geterr(capture));
            return 1;
        }
        tally.Add(got);
    }
    pcap_stat stats{};
    (void)pcap_stats(capture, &stats);
    Report("libpcap (immediate mode)", tally, stats.ps_drop);
    pcap_close(capture);
    return 0;
}

// Counts frames by reading them from a packet socket in batches of up to 64. Each message has its
// own 2048-byte buffer; the contents are not looked at.
int ReceivePacket(const char* iface, std::chrono::milliseconds idle) {
    const int fd = PacketSocket(iface);
    // SO_RCVBUFFORCE can go above the system's limit but needs CAP_NET_ADMIN. If it is refused,
    // the run goes on with the default buffer.
    int bytes = 8 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::array<std::uint8_t, 2048>> buffers(kBatch);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    Tally tally;
    pollfd waiter{fd, POLLIN, 0};
    while (!tally.Idle(idle)) {
        (void)poll(&waiter, 1, 10);
        const int got = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got > 0) tally.Add(static_cast<std::uint64_t>(got));
        else if (errno != EAGAIN) Fail("recvmmsg");
    }
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    (void)getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length);
    Report("AF_PACKET (recvmmsg)", tally, stats.tp_drops);
    close(fd);
    return 0;
}

// Counts frames through a memory-mapped ring, a block at a time. The kernel fills a block and
// marks it for user space; this loop adds its packet count, hands it back and moves to the next,
// in the same order as the kernel.
int ReceiveRing(const char* iface, std::chrono::milliseconds idle) {
    const int fd = PacketSocket(iface);
    const int version = TPACKET_V3;
    // Has to come before PACKET_RX_RING, which reads the request in the layout of the chosen
    // version.
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) Fail("PACKET_VERSION");
    constexpr unsigned kBlock = 16 << 10;
    constexpr unsigned kBlocks = (8 << 20) / kBlock;
    tpacket_req3 request{};
    request.tp_block_size = kBlock;
    request.tp_block_nr = kBlocks;
    request.tp_frame_size = 2048;
    // The kernel rejects a ring whose frame count does not match its blocks: 8 frames per 16 KiB
    // block times 512 blocks is 4096.
    request.tp_frame_nr = kBlock / 2048 * kBlocks;
    // In milliseconds: a partly filled block is handed over after this time, so slow traffic is
    // still counted.
    request.tp_retire_blk_tov = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) Fail("PACKET_RX_RING");
    // A socket bound to all protocols also sees frames sent out on the interface; this option
    // leaves them out of the count.
    const int one = 1;
    (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    auto* ring = static_cast<std::uint8_t*>(mmap(nullptr, std::size_t{kBlock} * kBlocks, PROT_READ | PROT_WRITE,
                                                 MAP_SHARED, fd, 0));
    if (ring == MAP_FAILED) Fail("mmap");
    std::printf("ready\n");
    std::fflush(stdout);
    Tally tally;
    pollfd waiter{fd, POLLIN, 0};
    unsigned next = 0;
    while (!tally.Idle(idle)) {
        auto* block = reinterpret_cast<tpacket_block_desc*>(ring + std::size_t{next} * kBlock);
        // The acquire load pairs with the kernel's handover, so num_pkts is read only once the
        // block is complete.
        if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
            (void)poll(&waiter, 1, 10);
            continue;
        }
        tally.Add(block->hdr.bh1.num_pkts);
        // The count is taken before this store, since the kernel may refill the block as soon as
        // it owns it again. The release order keeps the earlier read from moving past it.
        __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        next = (next + 1) % kBlocks;
    }
    // A TPACKET_V3 socket reports its statistics in this larger structure.
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    (void)getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length);
    Report("AF_PACKET (TPACKET_V3 ring)", tally, stats.tp_drops);
    munmap(ring, std::size_t{kBlock} * kBlocks);
    close(fd);
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: bench_veth_load send IFACE COUNT RATE | recv pcap|packet|ring IFACE IDLE_MS\n");
    return 2;
}

}  // namespace

// Both modes take exactly four arguments. An unknown receiver name falls through to the usage text
// and exit status 2, while failures at run time give 1.
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "send") == 0)
        return Send(argv[2], std::strtoull(argv[3], nullptr, 10), std::atof(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "recv") == 0) {
        const std::chrono::milliseconds idle{std::atoi(argv[4])};
        if (std::strcmp(argv[2], "pcap") == 0) return ReceivePcap(argv[3], idle);
        if (std::strcmp(argv[2], "packet") == 0) return ReceivePacket(argv[3], idle);
        if (std::strcmp(argv[2], "ring") == 0) return ReceiveRing(argv[3], idle);
    }
    return Usage();
}

// The Linux peers of the stand-in's receive path, measured on this machine: inside a network
// namespace of its own, over a veth pair, senders offer frames flat out with sendmmsg and a
// receiver takes them with AF_PACKET recvfrom (one frame a call), recvmmsg (batches) or a
// TPACKET_V3 ring; and memcpy of the same frames, the bound a copying path can reach. One sender
// is often slower than a receiver, so each receiver is measured with 1, 2, 4, ... senders (each
// on a core of its own) until it saturates - its thread busy nearly all the time, or dropping
// frames while busy - or --most-senders is reached; the row says how many senders it had and whether it
// saturated, and gives the receiver thread's CPU time per frame beside its rate (the kernel's
// work on the senders' cores, which copies into a ring, is not in it). Needs root (a namespace and
// raw sockets); without it the program says "not run: not root" and succeeds. Prints a table, and
// with --json FILE writes the figures there.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t kEtherType = 0x88B5;  // IEEE local experimental: nothing else sends it
// Shared by the sender's sendmmsg, the recvmmsg receiver and the memcpy bound, so a change here
// shifts all three together.
constexpr unsigned kBatch = 64;
constexpr const char* kSendSide = "vpa";
constexpr const char* kReceiveSide = "vpb";

struct Options {
    double seconds = 1.0;    // each measurement
    // 1 to 16; by default as many as the cores beside the receiver's and one more allow, at most 4.
    unsigned mostSenders = std::clamp(std::thread::hardware_concurrency(), 3u, 6u) - 2;
    std::string json;        // where to write the figures; empty: nowhere
};

// A receiver is saturated when its thread is busy at least this share of the wall time, or when
// it drops more than 1 % of the frames offered while busy half the time or more.
constexpr double kBusyShare = 0.9;

struct Figure {
    std::string name;
    std::size_t frameBytes = 0;
    double framesPerSecond = 0;
    double cpuNsPerFrame = 0;  // the receiver thread's CPU time per frame
    std::uint64_t frames = 0;
    std::uint64_t offered = 0;  // frames the sender handed the kernel meanwhile
    std::uint64_t drops = 0;    // the receive socket's own count of frames it had no room for
    unsigned senders = 1;
    double busyShare = 0;       // the receiver thread's CPU time over the wall time
    bool saturated = false;
};

// Reads errno, so it has to be called straight after the call that failed, before anything else
// can overwrite it.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_peers: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench_peers: '%s' failed\n", command.c_str());
        std::exit(1);
    }
}

// Best effort: the result of setting the affinity is ignored, and on failure the thread runs
// wherever the scheduler puts it.
void Pin(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The modulo keeps the number in range on small machines: with two processors, 2 becomes 0 and
    // 1 stays 1; with one, both become 0 and sender and receiver share it.
    CPU_SET(cpu % std::thread::hardware_concurrency(), &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Covers only the calling thread, so Measure must call it on the thread that runs the receive
// calls; the sender's time stays out.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Opens a socket that takes only kEtherType frames on one interface; the caller owns the
// descriptor and closes it.
int PacketSocket(const char* interface, int type = SOCK_RAW) {
    const int fd = socket(AF_PACKET, type, htons(kEtherType));
    if (fd < 0) Fail("socket(AF_PACKET)");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kEtherType);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    // Index 0 means "no such interface" here, but bind would take it as "any interface", so it
    // must be refused first.
    if (address.sll_ifindex == 0) Fail(std::string("if_nametoindex ") + interface);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
    return fd;
}

// Each read also resets the kernel's counters, so a result covers the time since the previous
// call. Sockets without a V3 ring fill in only the shorter statistics structure, whose drop count
// sits at the same place. A failed read gives 0, the same as no drops.
std::uint64_t Drops(int fd) {
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) return 0;
    return stats.tp_drops;
}

// Offers frames of `frameBytes` (header included) flat out until `stop`, kBatch per sendmmsg.
class Sender {
public:
    // The frame and the socket must be ready before the thread starts, because Loop uses both at
    // once. `frameBytes` must be at least 14 to hold the header; bytes after it stay zero.
    Sender(std::size_t frameBytes, unsigned cpu) : frame_(frameBytes) {
        for (std::size_t i = 0; i < 6; ++i) frame_[i] = 0xFF;
        // Gives the source address 08 to 0D; the first byte is even, which makes it a unicast
        // address.
        for (std::size_t i = 6; i < 12; ++i) frame_[i] = static_cast<std::uint8_t>(0x02 + i);
        // Network byte order, high byte first: 0x88, then 0xB5.
        frame_[12] = kEtherType >> 8;
        frame_[13] = kEtherType & 0xFF;
        fd_ = PacketSocket(kSendSide);
        thread_ = std::thread([this, cpu] { Loop(cpu); });
    }
    // The join comes before the close, or the loop could still send on a closed descriptor, or on
    // one reused by another socket.
    ~Sender() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }
    std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

private:
    void Loop(unsigned cpu) {
        Pin(cpu);
        // All the messages point at this one vector, so every frame of a batch is the same bytes
        // and nothing is rebuilt between calls.
        iovec vector{frame_.data(), frame_.size()};
        std::vector<mmsghdr> messages(kBatch);
        for (auto& message : messages) {
            message.msg_hdr = {};
            message.msg_hdr.msg_iov = &vector;
            message.msg_hdr.msg_iovlen = 1;
        }
        while (!stop_.load(std::memory_order_relaxed)) {
            // The call may take fewer than kBatch messages, so the count grows by what it
            // returned. After an error nothing is added and the loop tries again.
            const int sent = sendmmsg(fd_, messages.data(), kBatch, 0);
            if (sent > 0) sent_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
        }
    }

    std::vector<std::uint8_t> frame_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

using Clock = std::chrono::steady_clock;

// Runs `receive` (which returns frames taken, 0 on a timeout) until the deadline, with `senders`
// senders offering frames of `frameBytes`.
template <typename Receive>
Figure MeasureWith(unsigned senders, const char* name, std::size_t frameBytes, const Options& options, int fd,
                   Receive& receive) {
    Pin(1);
    std::vector<std::unique_ptr<Sender>> offering;
    for (unsigned i = 0; i < senders; ++i) offering.push_back(std::make_unique<Sender>(frameBytes, 2 + i));
    auto offered = [&] {
        std::uint64_t sum = 0;
        for (const auto& sender : offering) sum += sender->Sent();
        return sum;
    };
    // Warm up, then count from a clean start.
    const auto warm = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < warm) (void)receive();
    (void)Drops(fd);  // reading the statistics clears them
    const std::uint64_t offeredBefore = offered();
    const double cpuBefore = ThreadCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::uint64_t frames = 0;
    while (Clock::now() < end) frames += receive();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Figure figure;
    figure.name = name;
    figure.frameBytes = frameBytes;
    figure.frames = frames;
    figure.framesPerSecond = static_cast<double>(frames) / wall;
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    figure.cpuNsPerFrame = frames == 0 ? 0 : cpu * 1e9 / static_cast<double>(frames);
    figure.offered = offered() - offeredBefore;
    figure.drops = Drops(fd);
    figure.senders = senders;
    figure.busyShare = wall > 0 ? cpu / wall : 0;
    // Drops alone say little on a loaded machine, where a receiver descheduled overflows its
    // socket while it is mostly idle.
    figure.saturated = figure.busyShare >= kBusyShare || (figure.drops * 100 > figure.offered && figure.busyShare >= 0.5);
    return figure;
}

// MeasureWith 1, 2, 4, ... senders until the receiver saturates or the most senders have run:
// the last figure.
template <typename Receive>
Figure Measure(const char* name, std::size_t frameBytes, const Options& options, int fd, Receive receive) {
    Figure figure;
    for (unsigned senders = 1;; senders *= 2) {
        senders = std::min(senders, options.mostSenders);
        figure = MeasureWith(senders, name, frameBytes, options, fd, receive);
        if (figure.saturated || senders == options.mostSenders) return figure;
    }
}

// The 100 ms limit lets Measure look at its deadline even when no frame arrives; a blocking
// receive could hang it for good.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
}

Figure RecvfromPerFrame(std::size_t frameBytes, const Options& options) {
    const int fd = PacketSocket(kReceiveSide);
    std::vector<std::uint8_t> buffer(2048);
    Figure f = Measure("af_packet_recvfrom", frameBytes, options, fd, [&]() -> std::uint64_t {
        // Every frame costs two system calls, this poll and the recvfrom, and both are part of the
        // measured cost.
        if (!Readable(fd)) return 0;
        return recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr) > 0 ? 1 : 0;
    });
    close(fd);
    return f;
}

Figure RecvmmsgBatches(std::size_t frameBytes, const Options& options) {
    const int fd = PacketSocket(kReceiveSide);
    std::vector<std::uint8_t> buffers(kBatch * 2048);
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    for (unsigned i = 0; i < kBatch; ++i) {
        // Each message has its own 2048-byte slot, enough for a 1514-byte frame. The messages keep
        // pointers into `vectors`, so neither vector may be resized after this.
        vectors[i] = {buffers.data() + i * 2048, 2048};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    Figure f = Measure("af_packet_recvmmsg", frameBytes, options, fd, [&]() -> std::uint64_t {
        if (!Readable(fd)) return 0;
        // MSG_DONTWAIT takes what is already queued and returns; without it the call would wait
        // until all kBatch messages were filled.
        const int got = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        return got > 0 ? static_cast<std::uint64_t>(got) : 0;
    });
    close(fd);
    return f;
}

Figure TpacketV3Ring(std::size_t frameBytes, const Options& options) {
    const int fd = socket(AF_PACKET, SOCK_RAW, htons(kEtherType));
    if (fd < 0) Fail("socket(AF_PACKET)");
    int version = TPACKET_V3;
    // The version has to be set before the ring is requested, since the kernel refuses to change
    // it once a ring exists.
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) Fail("PACKET_VERSION");
    tpacket_req3 request{};
    request.tp_block_size = 1u << 20;
    request.tp_block_nr = 16;
    request.tp_frame_size = 2048;
    // Must agree with the block layout or the kernel rejects the request: 1 MiB / 2048 is 512
    // frames a block, times 16 blocks is 8192.
    request.tp_frame_nr = request.tp_block_size / request.tp_frame_size * request.tp_block_nr;
    request.tp_retire_blk_tov = 10;  // ms: a block goes to user space at the latest after this
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) Fail("PACKET_RX_RING");
    const std::size_t ringBytes = static_cast<std::size_t>(request.tp_block_size) * request.tp_block_nr;
    auto* ring = static_cast<std::uint8_t*>(mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ring == MAP_FAILED) Fail("mmap");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kEtherType);
    address.sll_ifindex = static_cast<int>(if_nametoindex(kReceiveSide));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
    // Captured by reference, so the position carries over from the warm-up into the measurement;
    // the kernel fills blocks in ring order and the reader has to follow it.
    unsigned block = 0;
    volatile std::uint8_t sink = 0;
    Figure f = Measure("af_packet_tpacket_v3", frameBytes, options, fd, [&]() -> std::uint64_t {
        auto* descriptor = reinterpret_cast<tpacket_block_desc*>(ring + block * request.tp_block_size);
        // The acquire load keeps the reads of the block's contents from moving ahead of the check
        // that the kernel has handed it over.
        if ((std::atomic_ref(descriptor->hdr.bh1.block_status).load(std::memory_order_acquire) & TP_STATUS_USER) == 0) {
            // The poll is only a wait: this call reports no frames either way, and the next one
            // looks at the same block again.
            if (!Readable(fd)) return 0;
            return 0;
        }
        const std::uint32_t count = descriptor->hdr.bh1.num_pkts;
        auto* header = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<std::uint8_t*>(descriptor) +
                                                        descriptor->hdr.bh1.offset_to_first_pkt);
        // The count ends the walk, not the offset; each offset is relative to the current packet's
        // header.
        for (std::uint32_t i = 0; i < count; ++i) {
            // `sink` is volatile so that the compiler can't drop the read.
            sink = sink + reinterpret_cast<std::uint8_t*>(header)[header->tp_mac];  // touch the frame
            header = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<std::uint8_t*>(header) + header->tp_next_offset);
        }
        // Hands the block back for refilling. The release store comes after every read of it,
        // because the kernel may overwrite the frames from here on.
        std::atomic_ref(descriptor->hdr.bh1.block_status).store(TP_STATUS_KERNEL, std::memory_order_release);
        block = (block + 1) % request.tp_block_nr;
        return count;
    });
    munmap(ring, ringBytes);
    close(fd);
    return f;
}

// memcpy of frames into the next of kBatch read-sized buffers, as a copying receive path does.
double MemcpyBytesPerSecond(std::size_t frameBytes, const Options& options) {
    std::vector<std::uint8_t> frame(frameBytes, 0x5A);
    std::vector<std::uint8_t> buffers(kBatch * 1514);
    std::uint64_t copied = 0;
    const auto start = Clock::now();
    // Runs for a quarter of the time given to each receiver.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds / 4));
    while (Clock::now() < end) {
        // Sixty-four rounds between clock reads keep the clock's cost small beside the copies; for
        // 64-byte frames that is 262,144 bytes a pass.
        for (int round = 0; round < 64; ++round) {
            for (unsigned i = 0; i < kBatch; ++i) std::memcpy(buffers.data() + i * 1514, frame.data(), frameBytes);
            // Tells the compiler that the buffers may be read here, so it can't remove the copies
            // as unused.
            asm volatile("" : : "r"(buffers.data()) : "memory");
        }
        copied += 64ull * kBatch * frameBytes;
    }
    return static_cast<double>(copied) / std::chrono::duration<double>(Clock::now() - start).count();
}

void SetUpNamespace() {
    // Has to precede the sockets and sender threads: a socket belongs to the namespace it was
    // created in, and threads and the commands below inherit the caller's.
    if (unshare(CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWNET)");
    // The namespace is this process's alone and goes with it; nothing of the host's is touched.
    Run(std::string("ip link add ") + kSendSide + " type veth peer name " + kReceiveSide);
    Run(std::string("ip link set ") + kSendSide + " up");
    // Both ends must be up before frames can cross the pair.
    Run(std::string("ip link set ") + kReceiveSide + " up");
}

void WriteJson(const std::string& path, const std::vector<Figure>& figures, double memcpy64, double memcpy1514) {
    std::ofstream out(path);
    out << "{\"status\": \"run\", \"peers\": [";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        out << (i ? ", " : "") << "{\"name\": \"" << f.name << "\", \"frame_bytes\": " << f.frameBytes
            << ", \"frames_per_s\": " << f.framesPerSecond << ", \"ns_per_frame\": "
            << (f.framesPerSecond > 0 ? 1e9 / f.framesPerSecond : 0) << ", \"cpu_ns_per_frame\": " << f.cpuNsPerFrame
            << ", \"frames\": " << f.frames << ", \"offered\": " << f.offered << ", \"drops\": " << f.drops
            << ", \"senders\": " << f.senders << ", \"busy_share\": " << f.busyShare
            << ", \"saturated\": " << (f.saturated ? "true" : "false") << "}";
    }
    out << "], \"memcpy\": [{\"frame_bytes\": 64, \"bytes_per_s\": " << memcpy64
        << "}, {\"frame_bytes\": 1514, \"bytes_per_s\": " << memcpy1514 << "}]}\n";
}

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
            if (!(options.seconds > 0 && options.seconds <= 60)) {
                std::fprintf(stderr, "bench_peers: --seconds takes a number above 0 and at most 60\n");
                std::exit(2);
            }
        } else if (arg == "--most-senders" && i + 1 < argc) {
            const int most = std::atoi(argv[++i]);
            if (most < 1 || most > 16) {
                std::fprintf(stderr, "bench_peers: --most-senders takes 1 to 16\n");
                std::exit(2);
            }
            options.mostSenders = static_cast<unsigned>(most);
        } else if (arg == "--json" && i + 1 < argc) {
            options.json = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_peers [--seconds S] [--most-senders N] [--json FILE]\n");
            std::exit(arg == "--help" ? 0 : 2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    if (geteuid() != 0) {
        std::printf("bench_peers: not run: not root\n");
        if (!options.json.empty()) std::ofstream(options.json) << "{\"status\": \"not run: not root\"}\n";
        return 0;
    }
    SetUpNamespace();
    std::vector<Figure> figures;
    for (std::size_t bytes : {std::size_t{64}, std::size_t{1514}}) {
        figures.push_back(RecvfromPerFrame(bytes, options));
        figures.push_back(RecvmmsgBatches(bytes, options));
        figures.push_back(TpacketV3Ring(bytes, options));
    }
    const double memcpy64 = MemcpyBytesPerSecond(64, options);
    const double memcpy1514 = MemcpyBytesPerSecond(1514, options);
    std::printf("%-22s %6s %14s %10s %14s %12s %10s %8s %6s %10s\n", "receiver", "bytes", "frames/s", "ns/frame",
                "cpu ns/frame", "offered", "drops", "senders", "busy", "saturated");
    for (const Figure& f : figures) {
        std::printf("%-22s %6zu %14.0f %10.1f %14.1f %12llu %10llu %8u %5.0f%% %10s\n", f.name.c_str(), f.frameBytes,
                    f.framesPerSecond, f.framesPerSecond > 0 ? 1e9 / f.framesPerSecond : 0.0, f.cpuNsPerFrame,
                    static_cast<unsigned long long>(f.offered), static_cast<unsigned long long>(f.drops), f.senders,
                    f.busyShare * 100, f.saturated ? "yes" : "no");
    }
    std::printf("memcpy 64-byte frames:   %.2f GB/s\nmemcpy 1514-byte frames: %.2f GB/s\n", memcpy64 / 1e9,
                memcpy1514 / 1e9);
    if (!options.json.empty()) WriteJson(options.json, figures, memcpy64, memcpy1514);
    return 0;
}

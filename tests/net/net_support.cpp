#include "net_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef VESK_TOOL
#error "VESK_TOOL names the vesk command under test"
#endif

namespace vesk::net_test {
namespace {

// Together with the process id this keeps namespace names apart, both within one test process and
// between processes running at the same time.
std::atomic<unsigned> g_sequence{0};

}  // namespace

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ShellOutput(const std::string& command) {
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    // A failing command loses whatever it printed before failing, so a caller cannot mistake
    // partial output for a result.
    return ::pclose(pipe) == 0 ? output : std::string();
}

std::string NamespaceSkipReason() {
    if (::geteuid() != 0) return "not root: these tests create network namespaces, TAP devices and veth pairs";
    // The static runs the command once per process and keeps the answer. The root check comes
    // first, so an unprivileged run does not start `ip` at all.
    static const bool ipWorks = Shell("ip netns list >/dev/null 2>&1");
    if (!ipWorks) return "`ip netns` does not work here (iproute2 missing?)";
    return {};
}

Namespace::Namespace(const std::string& tag)
    : name_("vesk-" + std::to_string(::getpid()) + "-" + std::to_string(g_sequence++) + "-" + tag) {
    // The steps stop at the first failure and leave ok_ false. IPv6 goes off before a link comes
    // up; the `default` setting covers interfaces added to the namespace later.
    ok_ = Shell("ip netns add " + name_) &&
          Shell(Exec() + "sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1") &&
          Shell("ip -n " + name_ + " link set lo up");
}

// Runs after a failed constructor too, when there may be no such namespace, hence the discarded
// error output and result.
Namespace::~Namespace() { (void)Shell("ip netns del " + name_ + " 2>/dev/null"); }

InNamespace::InNamespace(const Namespace& ns) {
    // The handle on the old namespace is taken before switching, since it is the way back. It is
    // the thread's own entry, and setns moves just the calling thread, so the object must be
    // destroyed on the thread that made it.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    // Once setns has returned, the thread's membership no longer needs this descriptor.
    if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
    if (previous_ >= 0) {
        (void)::setns(previous_, CLONE_NEWNET);
        ::close(previous_);
    }
}

bool MakeVethPair(const Namespace& a, const std::string& aName, const Namespace& b, const std::string& bName) {
    // Both ends are created directly inside their namespaces, so the names need not be free in the
    // caller's namespace.
    return Shell("ip link add " + aName + " netns " + a.Name() + " type veth peer name " + bName + " netns " +
                 b.Name()) &&
           Shell("ip -n " + a.Name() + " link set " + aName + " up") &&
           Shell("ip -n " + b.Name() + " link set " + bName + " up");
}

Bytes EthernetFrame(const std::array<std::uint8_t, 6>& destination, const std::array<std::uint8_t, 6>& source,
                    std::uint16_t type, const Bytes& payload) {
    Bytes frame(destination.begin(), destination.end());
    frame.insert(frame.end(), source.begin(), source.end());
    // The EtherType goes out high byte first. No padding or frame check sequence is added: the
    // result is 14 bytes longer than the payload.
    frame.push_back(static_cast<std::uint8_t>(type >> 8));
    frame.push_back(static_cast<std::uint8_t>(type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The ones' complement sum of big-endian 16-bit words, inverted. For FF FF 00 02 the sum is
// 0x10001, the carry folds back to 0x0002, and the result is 0xFFFD. Run over data that already
// holds its correct checksum, it gives 0.
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
    if (length % 2 != 0) sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Bytes UdpFrame(const std::array<std::uint8_t, 6>& destination, const std::array<std::uint8_t, 6>& source,
               std::uint32_t sourceIp, std::uint32_t destinationIp, std::uint16_t sourcePort,
               std::uint16_t destinationPort, const Bytes& payload) {
    // A 4-byte payload gives a UDP length of 12, an IP packet of 32 bytes and a checksum buffer of
    // 24.
    const std::size_t udpLength = 8 + payload.size();
    Bytes ip(20 + udpLength, 0);
    auto put16 = [&](std::size_t at, std::uint32_t value) {
        ip[at] = static_cast<std::uint8_t>(value >> 8);
        ip[at + 1] = static_cast<std::uint8_t>(value);
    };
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        put16(at, value >> 16);
        put16(at + 2, value & 0xFFFF);
    };
    // Version 4 and a header of five 32-bit words, the 20 bytes that the offsets below rely on.
    ip[0] = 0x45;
    put16(2, static_cast<std::uint32_t>(ip.size()));
    ip[8] = 64;
    ip[9] = 17;
    put32(12, sourceIp);
    put32(16, destinationIp);
    // Has to follow the other header fields, and the checksum field itself must still be zero
    // while it is summed.
    put16(10, InternetChecksum(ip.data(), 20));
    put16(20, sourcePort);
    put16(22, destinationPort);
    put16(24, static_cast<std::uint32_t>(udpLength));
    std::copy(payload.begin(), payload.end(), ip.begin() + 28);
    // The UDP checksum over the pseudo-header and the datagram.
    Bytes pseudo(12 + udpLength, 0);
    // The pseudo-header is both addresses, a zero byte, the protocol and the UDP length. The
    // datagram follows at 12, with its checksum field still zero.
    std::copy(ip.begin() + 12, ip.begin() + 20, pseudo.begin());
    pseudo[9] = 17;
    pseudo[10] = static_cast<std::uint8_t>(udpLength >> 8);
    pseudo[11] = static_cast<std::uint8_t>(udpLength);
    std::copy(ip.begin() + 20, ip.end(), pseudo.begin() + 12);
    std::uint16_t sum = InternetChecksum(pseudo.data(), pseudo.size());
    // In UDP over IPv4 a zero field means that no checksum was computed, so a computed 0 is sent
    // as its ones' complement equal, 0xFFFF.
    put16(26, sum == 0 ? 0xFFFF : sum);
    return EthernetFrame(destination, source, 0x0800, ip);
}

bool WritePcap(const std::string& path, const std::vector<RecordedFrame>& frames) {
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
    if (dead == nullptr) return false;
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        pcap_close(dead);
        return false;
    }
    for (const RecordedFrame& frame : frames) {
        pcap_pkthdr header{};
        header.ts.tv_sec = frame.nanoseconds / 1'000'000'000;
        // With nanosecond precision tv_usec carries nanoseconds: 1'700'000'000'000'200'000 splits
        // into 1'700'000'000 seconds and 200'000 here.
        header.ts.tv_usec = frame.nanoseconds % 1'000'000'000;
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

std::optional<std::vector<RecordedFrame>> ReadPcap(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* file = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    if (file == nullptr) return std::nullopt;
    std::vector<RecordedFrame> frames;
    bool whole = true;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const unsigned char* bytes = nullptr;
        const int got = pcap_next_ex(file, &header, &bytes);
        // This code is libpcap's normal end of a file. Any other result but 1, such as a record
        // cut short, makes the whole read fail, even if earlier frames were good.
        if (got == PCAP_ERROR_BREAK) break;
        if (got != 1) {
            whole = false;
            break;
        }
        // Copied at once, because libpcap may reuse the packet buffer on the next call.
        frames.push_back({Bytes(bytes, bytes + header->caplen),
                          static_cast<std::int64_t>(header->ts.tv_sec) * 1'000'000'000 + header->ts.tv_usec});
    }
    pcap_close(file);
    if (!whole) return std::nullopt;
    return frames;
}

PacketSocket::PacketSocket(const std::string& interfaceName) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(interfaceName.c_str()));
    // if_nametoindex gives 0 for an unknown name, and binding to index 0 would take in frames from
    // all interfaces, so it counts as a failure.
    if (address.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PacketSocket::~PacketSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool PacketSocket::Send(const Bytes& frame) {
    return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

std::vector<Bytes> PacketSocket::Receive(std::size_t count, std::chrono::milliseconds deadline) {
    std::vector<Bytes> frames;
    const auto end = std::chrono::steady_clock::now() + deadline;
    Bytes buffer(65536);
    while (frames.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // At the deadline the frames gathered so far are returned, which can be fewer than
        // `count`.
        if (left.count() <= 0) break;
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                       &fromLength);
        // A packet socket also sees what this host sends out of the interface; those frames are
        // dropped and do not count.
        if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        frames.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return frames;
}

bool TerminalConfigured() {
    const char* value = std::getenv("VESK_NET_TERMINAL");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

VeskProcess::VeskProcess(const std::string& prefix, const std::vector<std::string>& arguments, Console console)
    : terminal_(console == Console::Terminal || (console == Console::AsConfigured && TerminalConfigured())) {
    std::vector<std::string> words;
    // Split the prefix on spaces (it holds no quoted words); the arguments stay whole.
    std::string word;
    for (char c : prefix) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    words.push_back(VESK_TOOL);
    words.insert(words.end(), arguments.begin(), arguments.end());
    Start(std::move(words));
}

VeskProcess::VeskProcess(const ShellScript& script, Console console)
    : terminal_(console == Console::Terminal || (console == Console::AsConfigured && TerminalConfigured())) {
    Start({"bash", script.path});
}

void VeskProcess::Start(std::vector<std::string> words) {
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (terminal_) {
        // The child's session has the terminal as its controlling terminal, on standard input
        // and error; standard output stays a pipe, so frame lines and pcap bytes arrive as written.
        int master = -1;
        pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        outFd_ = outPipe[0];
        if (pid_ < 0) return;
        (void)::fcntl(master, F_SETFD, FD_CLOEXEC);
        errFd_ = master;
        return;
    }
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    ::close(outPipe[1]);
    errFd_ = errPipe[0];
    outFd_ = outPipe[0];
}

void VeskProcess::TakeStderr(const char* bytes, std::size_t length) {
    if (!terminal_) {
        stderr_.append(bytes, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (escape_ == Escape::Started) {
            escape_ = c == '[' ? Escape::Sequence : Escape::None;
            continue;
        }
        if (escape_ == Escape::Sequence) {
            // Parameters and intermediates until the final byte; erase-line is the only one
            // the command writes, and the line is empty after the carriage return before it.
            if (c >= 0x40 && c <= 0x7E) escape_ = Escape::None;
            continue;
        }
        if (carriageReturn_) {
            carriageReturn_ = false;
            if (c != '\n') line_.clear();
        }
        if (c == '\r') {
            carriageReturn_ = true;
        } else if (c == '\033') {
            escape_ = Escape::Started;
        } else if (c == '\n') {
            stderr_ += line_;
            stderr_ += '\n';
            line_.clear();
        } else {
            line_ += c;
        }
    }
}

VeskProcess::~VeskProcess() {
    // The guard matters: kill with -1 would signal every process it is permitted to. Wait resets
    // pid_ after reaping, so a finished child is not signalled here.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
    if (outFd_ >= 0) ::close(outFd_);
}

void VeskProcess::Pump(int timeoutMs) {
    pollfd waits[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
    if (::poll(waits, 2, timeoutMs) <= 0) return;
    char chunk[4096];
    for (int i = 0; i < 2; ++i) {
        if (waits[i].revents == 0) continue;
        int& fd = i == 0 ? errFd_ : outFd_;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            if (i == 0) {
                TakeStderr(chunk, static_cast<std::size_t>(got));
            } else {
                stdout_.append(chunk, static_cast<std::size_t>(got));
            }
        } else {
            // A terminal's master side reads EIO once the child's side is closed: the end.
            if (i == 0 && terminal_ && !line_.empty()) {
                stderr_ += line_;
                line_.clear();
            }
            ::close(fd);
            fd = -1;
        }
    }
}

bool VeskProcess::WaitForLine(const std::string& text, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Searches everything gathered so far, so text that came earlier matches at once, and text
    // split over two chunks is still found.
    while (stderr_.find(text) == std::string::npos) {
        if (errFd_ < 0 && outFd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        Pump(static_cast<int>(left.count()));
    }
    return true;
}

std::optional<int> VeskProcess::Wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Both pipes are drained to their end before the child is reaped, so the output is complete
    // when a status is returned. On a timeout pid_ stays set and the destructor kills the child.
    while (errFd_ >= 0 || outFd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        Pump(static_cast<int>(left.count()));
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    // A death by signal is reported the way shells do: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void VeskProcess::Interrupt() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
}

VeskRun RunVesk(const std::string& prefix, const std::vector<std::string>& arguments,
                std::chrono::milliseconds deadline, Console console) {
    VeskProcess process(prefix, arguments, console);
    const auto exit = process.Wait(deadline);
    return {exit.value_or(-1), process.Stdout(), process.Stderr()};
}

VeskRun RunShellScript(const ShellScript& script, std::chrono::milliseconds deadline, Console console) {
    VeskProcess process(script, console);
    const auto exit = process.Wait(deadline);
    return {exit.value_or(-1), process.Stdout(), process.Stderr()};
}

TempDir::TempDir() {
    // An array and not a literal pointer, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/vesk-net-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // If no directory could be made, path_ is the shared /tmp, which must not be deleted.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
}

std::string Hex(const Bytes& bytes) {
    std::string text;
    char pair[4];
    for (std::uint8_t b : bytes) {
        // Two lowercase digits a byte with leading zeros, so 02 A0 becomes "02a0" and differing
        // frames cannot print alike.
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

}  // namespace vesk::net_test

// What the network tests share: network namespaces they create and remove, a thread's entry into
// one, frames built and compared, pcap files written and read, packet sockets, and the vesk
// command run as a child process with deadlines on everything it is waited for.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::net_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Why these tests cannot run here (not root, no `ip netns`), or empty.
std::string NamespaceSkipReason();

// Runs a shell command; true when it exits with 0. Its output goes to the test's output.
bool Shell(const std::string& command);
// Runs a shell command and returns its standard output (empty when it fails).
std::string ShellOutput(const std::string& command);

// A network namespace "vesk-<pid>-<n>-<tag>", IPv6 off (no router solicitations or listener
// reports on its links) and loopback up; removed, with every interface in it, when destroyed.
class Namespace {
public:
    explicit Namespace(const std::string& tag);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
    const std::string& Name() const noexcept { return name_; }
    bool Ok() const noexcept { return ok_; }
    // "ip netns exec NAME " for a command line.
    std::string Exec() const { return "ip netns exec " + name_ + " "; }

private:
    std::string name_;
    bool ok_ = false;
};

// The calling thread in a namespace until destroyed (network namespaces are per thread).
class InNamespace {
public:
    explicit InNamespace(const Namespace& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool Ok() const noexcept { return ok_; }

private:
    int previous_ = -1;
    bool ok_ = false;
};

// A veth pair with one end in each namespace, both up.
bool MakeVethPair(const Namespace& a, const std::string& aName, const Namespace& b, const std::string& bName);

// An Ethernet frame: destination, source, EtherType, payload.
Bytes EthernetFrame(const std::array<std::uint8_t, 6>& destination, const std::array<std::uint8_t, 6>& source,
                    std::uint16_t type, const Bytes& payload);
// A UDP/IPv4 frame with correct checksums.
Bytes UdpFrame(const std::array<std::uint8_t, 6>& destination, const std::array<std::uint8_t, 6>& source,
               std::uint32_t sourceIp, std::uint32_t destinationIp, std::uint16_t sourcePort,
               std::uint16_t destinationPort, const Bytes& payload);
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t length);

struct RecordedFrame {
    Bytes bytes;
    std::int64_t nanoseconds = 0;
};
// Writes an Ethernet pcap (nanosecond timestamps); false when it cannot.
bool WritePcap(const std::string& path, const std::vector<RecordedFrame>& frames);
// The frames of a pcap or pcapng file; empty optional when libpcap cannot read it whole.
std::optional<std::vector<RecordedFrame>> ReadPcap(const std::string& path);

// A packet socket bound to an interface, opened in the calling thread's namespace.
class PacketSocket {
public:
    explicit PacketSocket(const std::string& interfaceName);
    ~PacketSocket();
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;
    bool Ok() const noexcept { return fd_ >= 0; }
    bool Send(const Bytes& frame);
    // Frames received (incoming only) until `count` have come or `deadline` passes.
    std::vector<Bytes> Receive(std::size_t count, std::chrono::milliseconds deadline);

private:
    int fd_ = -1;
};

// Where the child's standard input and standard error are: pipes (and /dev/null for input), or a
// pseudo-terminal, as on a person's terminal (its standard output stays a pipe either way).
// AsConfigured: a terminal when VESK_NET_TERMINAL is set to 1 in the environment, which is how
// every network test runs a second time under a terminal (see tests/CMakeLists.txt).
enum class Console { AsConfigured, Pipes, Terminal };
// True when AsConfigured means Terminal in this run.
bool TerminalConfigured();

// A shell script run with bash, in place of the vesk command, by VeskProcess: a pipeline with vesk
// in it, say, whose standard error is the terminal or a pipe as configured.
struct ShellScript {
    std::string path;
};

// The vesk command as a child process, its standard error read line by line. Under a terminal,
// Stderr() is the text the terminal shows: a carriage return starts its line again, "\r\n" ends
// one, and erase-line sequences are taken out (a progress line redrawn in place leaves only
// what it last showed, until it is erased).
class VeskProcess {
public:
    // `prefix` goes before the command ("ip netns exec NS ", say); `arguments` after it.
    VeskProcess(const std::string& prefix, const std::vector<std::string>& arguments,
                Console console = Console::AsConfigured);
    explicit VeskProcess(const ShellScript& script, Console console = Console::AsConfigured);
    ~VeskProcess();  // kills the child if still running
    VeskProcess(const VeskProcess&) = delete;
    VeskProcess& operator=(const VeskProcess&) = delete;

    // Reads standard error until a line holds `text`; false at the deadline or the end.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds deadline);
    // Waits for the exit; empty at the deadline (then the child is killed).
    std::optional<int> Wait(std::chrono::milliseconds deadline);
    // SIGINT, as Ctrl-C sends it.
    void Interrupt();
    const std::string& Stderr() const noexcept { return stderr_; }
    const std::string& Stdout() const noexcept { return stdout_; }
    bool OnTerminal() const noexcept { return terminal_; }

private:
    void Start(std::vector<std::string> words);
    void Pump(int timeoutMs);
    void TakeStderr(const char* bytes, std::size_t length);
    pid_t pid_ = -1;
    int errFd_ = -1;  // a pipe, or the terminal's master side
    int outFd_ = -1;
    bool terminal_ = false;
    std::string stderr_;
    std::string line_;  // terminal: the line being written, not yet ended
    enum class Escape { None, Started, Sequence } escape_ = Escape::None;
    bool carriageReturn_ = false;  // terminal: a '\r' whose meaning the next byte decides
    std::string stdout_;
    std::size_t scanned_ = 0;
};

// Runs vesk to its end (at most `deadline`) and returns the exit status, -1 on a timeout.
struct VeskRun {
    int exit = -1;
    std::string out;
    std::string err;
};
VeskRun RunVesk(const std::string& prefix, const std::vector<std::string>& arguments,
                std::chrono::milliseconds deadline = 30s, Console console = Console::AsConfigured);
VeskRun RunShellScript(const ShellScript& script, std::chrono::milliseconds deadline = 30s,
                       Console console = Console::AsConfigured);

// A fresh directory for a test's files, removed when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string Hex(const Bytes& bytes);

}  // namespace vesk::net_test

#include "adapters/tap/tap_link.hpp"

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nt/host/host_resources.hpp"

namespace vesk::adapters {
namespace {

// The interface's flags; -1 when they cannot be read.
int Flags(int fd, const std::string& name) {
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), std::min(name.size(), sizeof request.ifr_name - 1));
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return -1;
    return request.ifr_flags;
}

// The running flag is set by the link-state worker just before it starts the interface's queue,
// both under the routing lock; an ethtool request takes that lock too, so once it has returned
// the worker that set the flag has finished. Its answer does not matter.
void AfterTheLinkWorker(int fd, const std::string& name) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), std::min(name.size(), sizeof request.ifr_name - 1));
    request.ifr_data = reinterpret_cast<char*>(&info);
    (void)::ioctl(fd, SIOCETHTOOL, &request);
}

}  // namespace

bool WaitUntilLinuxTransmits(const std::string& name, std::chrono::milliseconds bound) {
    nt::host::Descriptor ask(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "tap link flags");
    // Link changes are announced on this socket; it listens before the first look at the flags,
    // so that a change after that look wakes the wait.
    nt::host::Descriptor changes(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE),
                                 "tap link changes");
    if (!ask || !changes) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (::bind(changes.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;

    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const int flags = Flags(ask.Get(), name);
        if (flags < 0) return false;
        if ((flags & IFF_UP) == 0) return true;
        if ((flags & IFF_RUNNING) != 0) {
            AfterTheLinkWorker(ask.Get(), name);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{changes.Get(), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
        // What was announced does not matter: the flags are read again.
        char drained[8192];
        while (::recv(changes.Get(), drained, sizeof drained, 0) > 0) {
        }
    }
}

}  // namespace vesk::adapters

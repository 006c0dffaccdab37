/*
 * Asks the kernel about one interface through four ioctls on a short-lived datagram socket, each
 * tried only if the one before it succeeded. The first failure's errno and step are kept until the
 * socket is closed and only then become the error, so a caller gets all the facts or none.
 */
#include "adapters/host/interface_facts.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapters/host/linux_status.hpp"

namespace vesk::adapters {

ndis::Result<InterfaceFacts> QueryInterface(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return ndis::Error{"interface \"" + name + "\": a name is 1 to " + std::to_string(IFNAMSIZ - 1) + " characters"};
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ndis::Error{ErrnoText("interface " + name + ": socket", errno)};
    // Zeroed, so the name copied without its terminator, at most IFNAMSIZ - 1 bytes, still ends in
    // a null.
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    InterfaceFacts facts;
    int failure = 0;
    std::string step;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
        failure = errno;
        step = "its hardware address";
    } else {
        // The ioctl results share a union in ifreq, so each is copied out before the next call
        // overwrites it; the name lies outside that union and stays set.
        std::memcpy(facts.address.data(), request.ifr_hwaddr.sa_data, 6);
        facts.linkType = request.ifr_hwaddr.sa_family;
        if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) {
            failure = errno;
            step = "its index";
        } else if (facts.index = request.ifr_ifindex; ::ioctl(fd, SIOCGIFMTU, &request) != 0) {
            failure = errno;
            step = "its MTU";
        } else {
            facts.mtu = static_cast<unsigned>(request.ifr_mtu);
            if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
                failure = errno;
                step = "its flags";
            } else {
                facts.up = (request.ifr_flags & IFF_UP) != 0;
            }
        }
    }
    ::close(fd);
    if (failure == ENODEV) return ndis::Error{"interface " + name + ": no such interface"};
    if (failure != 0) return ndis::Error{ErrnoText("interface " + name + ": reading " + step, failure)};
    return facts;
}

}  // namespace vesk::adapters

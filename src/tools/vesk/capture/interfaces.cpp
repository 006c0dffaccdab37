#include "interfaces.hpp"

#include <net/if.h>

#include <cerrno>
#include <cstring>

namespace vesk::tools {

int ListInterfaces(std::ostream& out, std::ostream& err) {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) {
        err << "vesk: cannot list the interfaces: " << std::strerror(errno) << "\n";
        return 1;
    }
    unsigned n = 0;
    for (const struct if_nameindex* name = names; name->if_index != 0; ++name) out << ++n << "." << name->if_name << "\n";
    ::if_freenameindex(names);
    // Not interfaces, but where else frames can come from.
    out << "(also: --tap NAME, a TAP device; -r FILE, a capture file; nothing, the simulated traffic)\n";
    return 0;
}

}  // namespace vesk::tools

// The subcommands in a configuration without libpcap (the 32-bit one): they say so.
#include <ostream>

#include "commands.hpp"

namespace vesk::tools {

int RunCapture(const CaptureOptions&, std::ostream&, std::ostream& err) {
    err << "vesk: capture: this build has no libpcap for its word size; use the release build\n";
    return 2;
}

int RunSend(const SendOptions&, std::ostream&, std::ostream& err) {
    err << "vesk: send: this build has no libpcap for its word size; use the release build\n";
    return 2;
}

}  // namespace vesk::tools

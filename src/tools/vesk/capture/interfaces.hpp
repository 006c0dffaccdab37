// `vesk capture -D`: the interfaces -i can capture from, numbered as tcpdump lists them.
#pragma once

#include <ostream>

namespace vesk::tools {

// Returns the exit status: 0, or 1 when the list cannot be had.
int ListInterfaces(std::ostream& out, std::ostream& err);

}  // namespace vesk::tools

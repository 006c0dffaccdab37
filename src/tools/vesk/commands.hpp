// The subcommands: `vesk capture` and `vesk send`. They return the process's exit status: 0; 1
// when something failed on the way (a device error, a corrupt input, a refused write); 2 for bad
// usage (an option that cannot be applied: a missing interface or file, an unwritable output, a
// BPF expression that does not compile).
#pragma once

#include <iosfwd>

#include "device_options.hpp"

namespace vesk::tools {

int RunCapture(const CaptureOptions& options, std::ostream& out, std::ostream& err);
int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vesk::tools

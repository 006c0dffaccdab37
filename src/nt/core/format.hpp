// printf-style text for verifier details and reports.
#pragma once

#include <string>

namespace vesk::nt {

[[gnu::format(printf, 1, 2)]] std::string Format(const char* format, ...);

}  // namespace vesk::nt

// NT and NDIS statuses by name, as the command prints them: "STATUS_CANCELLED (0xC0000120)".
#pragma once

#include <cstdint>
#include <string>

namespace vesk::tools {

// The name and the value; a value without a name prints as the value alone.
std::string StatusText(std::uint32_t status);

}  // namespace vesk::tools

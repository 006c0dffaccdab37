// Shared by the Linux vesk tool and the Win32 client: NT and NDIS statuses by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::shared {

// The status's name ("STATUS_CANCELLED"), or empty for a value without one. Where an NT and an
// NDIS status share a value (NDIS_STATUS_SUCCESS is STATUS_SUCCESS) the NT name is given.
std::string_view StatusName(std::uint32_t status);

// "STATUS_CANCELLED (0xC0000120)"; a value without a name prints as the value alone, "0xC0001234".
std::string StatusText(std::uint32_t status);

}  // namespace vesk::shared

// Small text helpers for reports: wide names made readable, handles and statuses in hex.
#pragma once

#include <ndis.h>

#include <string>
#include <string_view>

namespace vesk::ndis::detail {

// ASCII stays, anything else becomes '?'.
std::string Narrow(std::u16string_view text);
std::string Hex(ULONG value);
std::string Pointer(const void* pointer);

}  // namespace vesk::ndis::detail

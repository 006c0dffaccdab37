/*
 * Turns UTF-16 names, 32-bit values and pointers into narrow strings.
 */
#include "ndis/core/text.hpp"

#include <cstdio>

namespace vesk::ndis::detail {

std::string Narrow(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) {
        // Works per UTF-16 unit, so a surrogate pair becomes two question marks.
        narrow.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return narrow;
}

std::string Hex(ULONG value) {
    char text[16];
    // Padded to eight digits: 26 gives 0x0000001A.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string Pointer(const void* pointer) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

}  // namespace vesk::ndis::detail

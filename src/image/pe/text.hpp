// Small text helpers for the loader's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::image {

// "0x1f40".
std::string Hex(std::uint64_t value);
// "0x1000-0x1f40": the half-open range [start, start + length).
std::string Range(std::uint64_t start, std::uint64_t length);
// Whether two module names are the same name, compared without case as NT does.
bool SameModule(std::string_view a, std::string_view b);

}  // namespace vesk::image

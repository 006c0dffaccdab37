// Parsing a PE32 i386 native image from its file's bytes. Pure data: builds and is fuzzed on every
// word size. Everything the loader later relies on is checked here, so that laying the image out
// (layout.hpp) can no longer fail or reach outside the image.
#pragma once

#include <cstdint>
#include <span>

#include "image/pe/parsed_image.hpp"
#include "image/pe/result.hpp"

namespace vesk::image {

// The largest image accepted, in memory and on disk: far above any driver's size.
inline constexpr std::uint32_t kMaxImageSize = 64u << 20;

// The parsed image, or the one cause it cannot be loaded: not a PE; wrong machine; not PE32; not
// native; not executable; relocations stripped; sections unaligned, truncated, overlapping, outside
// the image, or writable and executable; the entry outside the code; TLS or delay-load imports;
// malformed or out-of-range relocations, imports or exports; imports by ordinal.
Result<ParsedImage> ParseImage(std::span<const std::uint8_t> file);

}  // namespace vesk::image

// What the parser learns from a PE32 i386 native image: its place and size in memory, its
// sections with their protections, the addresses its base relocations fix, the routines it
// imports and the ones it exports. Plain data: nothing here is mapped or bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::image {

// The target's page: the unit of a protection.
inline constexpr std::uint32_t kPageSize = 0x1000;

struct Section {
    std::string name;             // up to 8 characters, as the section table has it
    std::uint32_t rva = 0;        // where it starts, from the image's base
    std::uint32_t size = 0;       // bytes it occupies in memory (its virtual size)
    std::uint32_t extent = 0;     // bytes it owns: size rounded up to the section alignment
    std::uint32_t rawOffset = 0;  // where its initialised bytes are in the file
    std::uint32_t copied = 0;     // how many of them are copied; the rest of `size` is zeroed
    std::uint32_t characteristics = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
};

// One routine the image imports by name, and the address table slot the loader fills for it.
struct Import {
    std::string module;  // as the image spells it; modules compare without case
    std::string name;
    std::uint32_t slotRva = 0;
};

// One routine or datum the image exports by name (forwarded exports are left out).
struct Export {
    std::string name;
    std::uint32_t rva = 0;
};

struct ParsedImage {
    std::uint32_t preferredBase = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;  // bytes of the file copied to the image's start
    std::uint32_t headerExtent = 0;   // the headers' share of memory, rounded to the alignment
    std::uint32_t sectionAlignment = 0;
    std::uint32_t entryRva = 0;
    std::uint32_t imageBaseField = 0;        // file offset of the optional header's ImageBase
    std::vector<Section> sections;           // in ascending order of address, none overlapping
    std::vector<std::uint32_t> relocations;  // RVAs of the 32-bit addresses to move with the base
    std::vector<Import> imports;             // in the order the image lists them
    std::vector<Export> exports;
};

}  // namespace vesk::image

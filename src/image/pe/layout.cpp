#include "image/pe/layout.hpp"

#include <cstring>
#include <string>

namespace vesk::image {
namespace {

std::uint32_t LoadU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void StoreU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

Result<std::vector<Binding>> ResolveImports(const ParsedImage& image, const ImportSource& source) {
    std::vector<Binding> bindings;
    bindings.reserve(image.imports.size());
    std::string missing;
    for (const Import& import : image.imports) {
        const bool module = source.HasModule(import.module);
        const std::optional<std::uint32_t> address =
            module ? source.Find(import.module, import.name) : std::nullopt;
        if (address) {
            bindings.push_back(Binding{import.slotRva, *address});
            continue;
        }
        missing += (missing.empty() ? "" : ", ") + import.module + "!" + import.name;
        if (!module) missing += " (no such module)";
    }
    if (!missing.empty()) return Error{"imports what the stand-in does not export: " + missing};
    return bindings;
}

void LayOut(std::span<const std::uint8_t> file, const ParsedImage& image, std::span<std::uint8_t> memory,
            std::uint32_t base, std::span<const Binding> bindings) {
    std::memset(memory.data(), 0, memory.size());
    std::memcpy(memory.data(), file.data(), image.sizeOfHeaders);
    for (const Section& section : image.sections) {
        std::memcpy(memory.data() + section.rva, file.data() + section.rawOffset, section.copied);
    }
    // The headers say where the image is, as NT's loader leaves them.
    StoreU32(memory.data() + image.imageBaseField, base);
    // Addresses move by the difference, modulo 2^32 as the processor adds them.
    const std::uint32_t delta = base - image.preferredBase;
    for (const std::uint32_t rva : image.relocations) {
        StoreU32(memory.data() + rva, LoadU32(memory.data() + rva) + delta);
    }
    for (const Binding& binding : bindings) StoreU32(memory.data() + binding.slotRva, binding.address);
}

}  // namespace vesk::image

// Laying a parsed image out in memory: headers and sections at their RVAs, the rest zeroed, base
// relocations applied for the base it is given, and its import slots filled. Pure data: the memory
// is any byte range of the image's size (a mapping on i386, a buffer in the fuzzer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/pe/parsed_image.hpp"
#include "image/pe/result.hpp"

namespace vesk::image {

// Where an image's imports come from: modules by name (compared without case) and their exports.
class ImportSource {
public:
    virtual ~ImportSource() = default;
    virtual bool HasModule(std::string_view module) const = 0;
    // The address of `name` exported by `module`, or nothing when it does not export it.
    virtual std::optional<std::uint32_t> Find(std::string_view module, std::string_view name) const = 0;
};

// One import slot and the address it gets.
struct Binding {
    std::uint32_t slotRva = 0;
    std::uint32_t address = 0;
};

// Every import's address, or one error that names every import `source` lacks, each as
// "module!name" (and "(no such module)" after those of a module it does not have).
Result<std::vector<Binding>> ResolveImports(const ParsedImage& image, const ImportSource& source);

// Fills `memory` (image.sizeOfImage bytes) with the image as loaded at `base`. `file` is the bytes
// ParseImage accepted as `image`; `bindings` what ResolveImports gave for it.
void LayOut(std::span<const std::uint8_t> file, const ParsedImage& image, std::span<std::uint8_t> memory,
            std::uint32_t base, std::span<const Binding> bindings);

}  // namespace vesk::image

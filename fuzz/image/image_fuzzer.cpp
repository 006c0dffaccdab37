// Fuzzes the image loader's parser and layout (src/image/pe), which are pure data: any input is a
// file given to ParseImage. An image it accepts must keep every promise the layout relies on, and
// is then laid out twice, at two bases, into buffers of exactly its size (so AddressSanitizer sees
// any write outside it), with its imports bound to a made-up source.
//
// Checked for an accepted image: the sizes and alignment; the headers and every section inside
// the image and the file, in order and apart; no section writable and executable; the entry inside
// an executable section; every relocation, import slot and export inside the image; after the
// layout, the uninitialised bytes of each section zero, the headers as in the file (but for the
// base they record), every import slot holding its binding, and every relocated address moved by
// exactly the difference of the two bases. Layouts are made for images of at most 1 MiB.
//
// Input: a PE file. The corpus (fuzz/corpus/image) starts from small images written by
// make_seeds.py here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "image/pe/layout.hpp"
#include "image/pe/parse.hpp"
#include "image/pe/text.hpp"
#include "support/check.hpp"

namespace {

using namespace vesk::image;

constexpr std::uint32_t kMaxLaidOut = 1u << 20;

// The stand-in's three modules; a name is exported when it starts with a capital letter, at an
// address made from its length and first letters.
class MadeUpSource final : public ImportSource {
public:
    bool HasModule(std::string_view module) const override {
        return SameModule(module, "ntoskrnl.exe") || SameModule(module, "HAL.dll") ||
               SameModule(module, "NDIS.SYS");
    }
    std::optional<std::uint32_t> Find(std::string_view, std::string_view name) const override {
        if (name.empty() || name[0] < 'A' || name[0] > 'Z') return std::nullopt;
        return 0x80000000u | static_cast<std::uint32_t>(name.size()) << 16 |
               static_cast<std::uint8_t>(name[0]) << 8 | static_cast<std::uint8_t>(name.back());
    }
};

std::uint32_t U32(const std::vector<std::uint8_t>& memory, std::uint32_t at) {
    std::uint32_t value;
    std::memcpy(&value, memory.data() + at, 4);  // the target and the fuzzing machines are little-endian
    return value;
}

void CheckPromises(std::span<const std::uint8_t> file, const ParsedImage& image) {
    const std::uint32_t a = image.sectionAlignment;
    VESK_FUZZ_CHECK(a >= kPageSize && (a & (a - 1)) == 0, "section alignment %#x", a);
    VESK_FUZZ_CHECK(
        image.sizeOfImage != 0 && image.sizeOfImage <= kMaxImageSize && image.sizeOfImage % a == 0,
        "image size %#x", image.sizeOfImage);
    VESK_FUZZ_CHECK(image.sizeOfHeaders <= file.size() && image.sizeOfHeaders <= image.headerExtent &&
                        image.headerExtent <= image.sizeOfImage && image.headerExtent % a == 0,
                    "headers %#x of %#x", image.sizeOfHeaders, image.headerExtent);
    VESK_FUZZ_CHECK(std::uint64_t{image.imageBaseField} + 4 <= image.sizeOfHeaders, "base field at %#x",
                    image.imageBaseField);
    VESK_FUZZ_CHECK(!image.sections.empty(), "no sections");
    std::uint64_t end = image.headerExtent;
    bool entryInCode = false;
    for (const Section& s : image.sections) {
        VESK_FUZZ_CHECK(s.rva >= end && s.rva % a == 0, "section %s at %#x (previous end %#llx)",
                        s.name.c_str(), s.rva, static_cast<unsigned long long>(end));
        VESK_FUZZ_CHECK(s.extent % a == 0 && s.size <= s.extent && s.extent - s.size < a,
                        "section %s: size %#x extent %#x", s.name.c_str(), s.size, s.extent);
        end = std::uint64_t{s.rva} + s.extent;
        VESK_FUZZ_CHECK(end <= image.sizeOfImage, "section %s ends at %#llx", s.name.c_str(),
                        static_cast<unsigned long long>(end));
        VESK_FUZZ_CHECK(s.copied <= s.size && std::uint64_t{s.rawOffset} + s.copied <= file.size(),
                        "section %s copies %#x from %#x", s.name.c_str(), s.copied, s.rawOffset);
        VESK_FUZZ_CHECK(!(s.writable && s.executable), "section %s is writable and executable",
                        s.name.c_str());
        entryInCode |= s.executable && image.entryRva >= s.rva && image.entryRva - s.rva < s.size;
    }
    VESK_FUZZ_CHECK(entryInCode, "entry %#x", image.entryRva);
    for (const std::uint32_t rva : image.relocations) {
        VESK_FUZZ_CHECK(std::uint64_t{rva} + 4 <= image.sizeOfImage, "relocation at %#x", rva);
    }
    for (const Import& import : image.imports) {
        VESK_FUZZ_CHECK(std::uint64_t{import.slotRva} + 4 <= image.sizeOfImage && !import.module.empty() &&
                            !import.name.empty(),
                        "import %s!%s at %#x", import.module.c_str(), import.name.c_str(), import.slotRva);
    }
    for (const Export& e : image.exports) {
        VESK_FUZZ_CHECK(e.rva < image.sizeOfImage && !e.name.empty(), "export %s at %#x", e.name.c_str(),
                        e.rva);
    }
}

std::vector<std::uint8_t> LaidOut(std::span<const std::uint8_t> file, const ParsedImage& image,
                                  std::uint32_t base, const std::vector<Binding>& bindings) {
    std::vector<std::uint8_t> memory(image.sizeOfImage, 0xCC);  // LayOut must zero what it does not copy
    LayOut(file, image, memory, base, bindings);
    return memory;
}

void CheckLayout(std::span<const std::uint8_t> file, const ParsedImage& image,
                 const std::vector<Binding>& bindings) {
    const std::uint32_t first = image.preferredBase + 0x10000;
    const std::uint32_t second = image.preferredBase - 0x7FFF0000;
    const std::vector<std::uint8_t> one = LaidOut(file, image, first, bindings);
    const std::vector<std::uint8_t> two = LaidOut(file, image, second, bindings);

    // How many fixes (relocations and bindings) write each byte: a byte written once has a known value.
    std::vector<std::uint8_t> writes(image.sizeOfImage, 0);
    const auto mark = [&](std::uint32_t rva) {
        for (std::uint32_t i = 0; i < 4; ++i)
            writes[rva + i] = static_cast<std::uint8_t>(writes[rva + i] + 1);
    };
    for (const std::uint32_t rva : image.relocations) mark(rva);
    for (const Binding& b : bindings) mark(b.slotRva);
    for (std::uint32_t i = image.imageBaseField; i < image.imageBaseField + 4; ++i) writes[i] = 2;
    const auto untouched = [&](std::uint32_t rva) {
        return writes[rva] == 0 && writes[rva + 1] == 0 && writes[rva + 2] == 0 && writes[rva + 3] == 0;
    };
    const auto once = [&](std::uint32_t rva) {
        return writes[rva] == 1 && writes[rva + 1] == 1 && writes[rva + 2] == 1 && writes[rva + 3] == 1;
    };

    VESK_FUZZ_CHECK(U32(one, image.imageBaseField) == first, "the headers do not record the base");
    for (std::uint32_t i = 0; i < image.sizeOfHeaders; ++i) {
        VESK_FUZZ_CHECK(writes[i] != 0 || one[i] == file[i], "header byte %#x differs from the file", i);
    }
    for (const Section& s : image.sections) {
        for (std::uint32_t i = s.copied; i < s.extent; ++i) {
            VESK_FUZZ_CHECK(writes[s.rva + i] != 0 || one[s.rva + i] == 0, "section %s: byte %#x is not zero",
                            s.name.c_str(), s.rva + i);
        }
    }
    for (const Binding& b : bindings) {
        if (!once(b.slotRva)) continue;
        VESK_FUZZ_CHECK(U32(one, b.slotRva) == b.address, "import slot %#x holds %#x, not %#x", b.slotRva,
                        U32(one, b.slotRva), b.address);
    }
    for (const std::uint32_t rva : image.relocations) {
        if (!once(rva)) continue;
        VESK_FUZZ_CHECK(U32(two, rva) - U32(one, rva) == second - first, "relocation at %#x moved by %#x",
                        rva, U32(two, rva) - U32(one, rva));
    }
    // Bytes no fix writes are the same at both bases.
    for (std::uint32_t rva = 0; rva + 4 <= image.sizeOfImage; rva += 4) {
        if (untouched(rva))
            VESK_FUZZ_CHECK(U32(one, rva) == U32(two, rva), "unrelocated bytes at %#x moved", rva);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    Result<ParsedImage> parsed = ParseImage(file);
    if (!parsed) {
        VESK_FUZZ_CHECK(!parsed.message().empty(), "a refusal without a message");
        vesk::fuzz::Trace("refused: %s", parsed.message().c_str());
        return 0;
    }
    const ParsedImage& image = parsed.value();
    vesk::fuzz::Trace("accepted: %zu sections, %zu relocations, %zu imports, %zu exports",
                      image.sections.size(), image.relocations.size(), image.imports.size(),
                      image.exports.size());
    CheckPromises(file, image);
    const Result<std::vector<Binding>> bindings = ResolveImports(image, MadeUpSource());
    if (!bindings) {
        VESK_FUZZ_CHECK(bindings.message().find('!') != std::string::npos, "%s", bindings.message().c_str());
        return 0;
    }
    if (image.sizeOfImage <= kMaxLaidOut) CheckLayout(file, image, bindings.value());
    return 0;
}

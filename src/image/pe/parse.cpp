#include "image/pe/parse.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "image/pe/text.hpp"

namespace vesk::image {
namespace {

constexpr std::uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kSubsystemNative = 1;
constexpr std::uint16_t kRelocsStripped = 0x0001;
constexpr std::uint16_t kExecutableImage = 0x0002;
constexpr std::uint32_t kScnExecute = 0x20000000;
constexpr std::uint32_t kScnRead = 0x40000000;
constexpr std::uint32_t kScnWrite = 0x80000000;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kOptionalHeaderFixed = 96;  // PE32 fields before the data directories
constexpr std::uint32_t kMaxDirectories = 16;
constexpr std::uint32_t kMaxNameLength = 256;
constexpr std::uint32_t kMaxImportModules = 256;
constexpr std::uint32_t kMaxNames = 65536;

enum Directory : std::uint32_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kRelocationDirectory = 5,
    kTlsDirectory = 9,
    kDelayImportDirectory = 13,
};
const char* const kDirectoryNames[kMaxDirectories] = {"export",
                                                      "import",
                                                      "resource",
                                                      "exception",
                                                      "security",
                                                      "base relocation",
                                                      "debug",
                                                      "architecture",
                                                      "global pointer",
                                                      "TLS",
                                                      "load configuration",
                                                      "bound import",
                                                      "import address table",
                                                      "delay import",
                                                      "runtime descriptor",
                                                      "reserved"};

// Relocation types: padding, and the one a 32-bit image has.
constexpr std::uint16_t kRelocAbsolute = 0;
constexpr std::uint16_t kRelocHighLow = 3;

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    bool Present() const { return rva != 0 || size != 0; }
};

Error Fail(std::string message) { return Error{std::move(message)}; }

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Little-endian reads of the file, each only where the field lies wholly inside it.
class FileBytes {
public:
    explicit FileBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Size() const { return bytes_.size(); }
    bool Has(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    std::uint8_t U8(std::uint64_t offset) const { return bytes_[offset]; }
    std::uint16_t U16(std::uint64_t offset) const {
        return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
    }
    std::uint32_t U32(std::uint64_t offset) const {
        return static_cast<std::uint32_t>(U16(offset)) | static_cast<std::uint32_t>(U16(offset + 2)) << 16;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// The image as its memory will hold it, read by RVA without building it: the headers, each
// section's copied bytes, and zeros everywhere else inside the image. Needs the sections checked.
class ImageView {
public:
    ImageView(const FileBytes& file, const ParsedImage& image) : file_(file), image_(image) {}

    bool Has(std::uint64_t rva, std::uint64_t length) const {
        return rva <= image_.sizeOfImage && length <= image_.sizeOfImage - rva;
    }
    std::uint8_t U8(std::uint32_t rva) const {
        if (rva < image_.sizeOfHeaders) return file_.U8(rva);
        // The last section starting at or below rva is the only one that can hold it.
        const auto after = std::upper_bound(image_.sections.begin(), image_.sections.end(), rva,
                                            [](std::uint32_t at, const Section& s) { return at < s.rva; });
        if (after == image_.sections.begin()) return 0;
        const Section& section = *(after - 1);
        const std::uint32_t offset = rva - section.rva;
        return offset < section.copied ? file_.U8(std::uint64_t{section.rawOffset} + offset) : 0;
    }
    std::uint16_t U16(std::uint32_t rva) const {
        return static_cast<std::uint16_t>(U8(rva) | U8(rva + 1) << 8);
    }
    std::uint32_t U32(std::uint32_t rva) const {
        return static_cast<std::uint32_t>(U16(rva)) | static_cast<std::uint32_t>(U16(rva + 2)) << 16;
    }
    // A NUL-terminated name of 1 to kMaxNameLength characters inside the image, or nothing.
    std::optional<std::string> Name(std::uint32_t rva) const {
        std::string name;
        for (std::uint64_t at = rva; Has(at, 1) && name.size() <= kMaxNameLength; ++at) {
            const char c = static_cast<char>(U8(static_cast<std::uint32_t>(at)));
            if (c == '\0') return name.empty() ? std::nullopt : std::optional<std::string>(name);
            name.push_back(c);
        }
        return std::nullopt;
    }

private:
    const FileBytes& file_;
    const ParsedImage& image_;
};

std::string SectionText(const Section& s) {
    return "section " + s.name + " (" + Range(s.rva, s.extent) + ")";
}

Result<void> ReadSections(const FileBytes& file, std::uint64_t table, std::uint32_t count,
                          ParsedImage& image) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = table + std::uint64_t{i} * 40;
        Section s;
        for (std::uint32_t c = 0; c < 8 && file.U8(at + c) != 0; ++c)
            s.name.push_back(static_cast<char>(file.U8(at + c)));
        if (s.name.empty()) s.name = std::to_string(i + 1).insert(0, 1, '#');  // unnamed: "#1", "#2"
        const std::uint32_t virtualSize = file.U32(at + 8);
        s.rva = file.U32(at + 12);
        const std::uint32_t rawSize = file.U32(at + 16);
        s.rawOffset = file.U32(at + 20);
        s.characteristics = file.U32(at + 36);
        s.size = virtualSize != 0 ? virtualSize : rawSize;
        s.readable = (s.characteristics & kScnRead) != 0;
        s.writable = (s.characteristics & kScnWrite) != 0;
        s.executable = (s.characteristics & kScnExecute) != 0;
        const std::uint64_t extent = AlignUp(s.size, image.sectionAlignment);
        if (s.rva % image.sectionAlignment != 0) {
            return Fail("section " + s.name + " at " + Hex(s.rva) +
                        " is not aligned to the section alignment " + Hex(image.sectionAlignment));
        }
        if (std::uint64_t{s.rva} + extent > image.sizeOfImage) {
            return Fail("section " + s.name + " (" + Range(s.rva, extent) + ") lies outside the image (" +
                        Hex(image.sizeOfImage) + " bytes)");
        }
        s.extent = static_cast<std::uint32_t>(extent);
        if (s.rva < image.headerExtent) {
            return Fail(SectionText(s) + " overlaps the headers (" + Range(0, image.headerExtent) + ")");
        }
        if (!image.sections.empty()) {
            const Section& last = image.sections.back();
            if (s.rva < std::uint64_t{last.rva} + last.extent) {
                return Fail("sections overlap or are out of order: " + SectionText(last) + " and " +
                            SectionText(s));
            }
        }
        if (rawSize != 0 && !file.Has(s.rawOffset, rawSize)) {
            return Fail("truncated: the data of section " + s.name + " (" + Range(s.rawOffset, rawSize) +
                        ") runs past the end of the file (" + Hex(file.Size()) + " bytes)");
        }
        s.copied = std::min(rawSize, s.size);
        // A section without data in the file has no file offset either (its field may hold anything).
        if (s.copied == 0) s.rawOffset = 0;
        if (s.writable && s.executable) {
            return Fail(SectionText(s) + " is writable and executable");
        }
        image.sections.push_back(std::move(s));
    }
    return {};
}

Result<void> ReadRelocations(const ImageView& view, DataDirectory directory, ParsedImage& image) {
    std::uint64_t at = directory.rva;
    const std::uint64_t end = std::uint64_t{directory.rva} + directory.size;
    while (at < end) {
        if (end - at < 8)
            return Fail("malformed base relocation block at " + Hex(at) + ": no room for its header");
        const std::uint32_t page = view.U32(static_cast<std::uint32_t>(at));
        const std::uint32_t blockSize = view.U32(static_cast<std::uint32_t>(at + 4));
        if (blockSize < 8 || blockSize % 2 != 0 || blockSize > end - at) {
            return Fail("malformed base relocation block at " + Hex(at) + ": size " + Hex(blockSize));
        }
        for (std::uint64_t entry = at + 8; entry < at + blockSize; entry += 2) {
            const std::uint16_t value = view.U16(static_cast<std::uint32_t>(entry));
            const std::uint16_t type = value >> 12;
            const std::uint64_t target = std::uint64_t{page} + (value & 0x0FFF);
            if (type == kRelocAbsolute) continue;
            if (type != kRelocHighLow) {
                return Fail("unsupported base relocation type " + std::to_string(type) + " at " +
                            Hex(target));
            }
            if (!view.Has(target, 4)) {
                return Fail("base relocation out of range: " + Hex(target) + " is outside the image (" +
                            Hex(image.sizeOfImage) + " bytes)");
            }
            image.relocations.push_back(static_cast<std::uint32_t>(target));
        }
        at += blockSize;
    }
    return {};
}

Result<void> ReadImports(const ImageView& view, DataDirectory directory, ParsedImage& image) {
    for (std::uint32_t index = 0;; ++index) {
        const std::uint64_t descriptor = std::uint64_t{directory.rva} + std::uint64_t{index} * 20;
        if (index == kMaxImportModules || !view.Has(descriptor, 20)) {
            return Fail("the import directory at " + Hex(directory.rva) + " has no end within " +
                        std::to_string(kMaxImportModules) + " modules inside the image");
        }
        const auto d = static_cast<std::uint32_t>(descriptor);
        const std::uint32_t lookupTable = view.U32(d);
        const std::uint32_t nameRva = view.U32(d + 12);
        const std::uint32_t addressTable = view.U32(d + 16);
        if (nameRva == 0 && addressTable == 0) return {};
        const std::optional<std::string> module = view.Name(nameRva);
        if (!module) {
            return Fail("import descriptor " + std::to_string(index) + ": its module name at " +
                        Hex(nameRva) + " is not a terminated name inside the image");
        }
        if (addressTable == 0) return Fail("imports from " + *module + " have no address table");
        const std::uint32_t names = lookupTable != 0 ? lookupTable : addressTable;
        for (std::uint32_t i = 0;; ++i) {
            const std::uint64_t entry = std::uint64_t{names} + std::uint64_t{i} * 4;
            const std::uint64_t slot = std::uint64_t{addressTable} + std::uint64_t{i} * 4;
            if (i == kMaxNames || !view.Has(entry, 4) || !view.Has(slot, 4)) {
                return Fail("the import table of " + *module + " has no end inside the image");
            }
            const std::uint32_t value = view.U32(static_cast<std::uint32_t>(entry));
            if (value == 0) break;
            if ((value & 0x80000000u) != 0) {
                return Fail("imports " + *module + " ordinal " + std::to_string(value & 0xFFFF) +
                            ": imports by ordinal are not bound");
            }
            const std::optional<std::string> name =
                view.Has(std::uint64_t{value} + 2, 1) ? view.Name(value + 2) : std::nullopt;
            if (!name) {
                return Fail("import " + std::to_string(i) + " of " + *module + ": its name at " + Hex(value) +
                            " is not a terminated name inside the image");
            }
            image.imports.push_back(Import{*module, *name, static_cast<std::uint32_t>(slot)});
        }
    }
}

Result<void> ReadExports(const ImageView& view, DataDirectory directory, ParsedImage& image) {
    if (directory.size < 40)
        return Fail("the export directory is too short (" + Hex(directory.size) + " bytes)");
    const std::uint32_t d = directory.rva;
    const std::uint32_t functionCount = view.U32(d + 20);
    const std::uint32_t nameCount = view.U32(d + 24);
    const std::uint32_t functions = view.U32(d + 28);
    const std::uint32_t names = view.U32(d + 32);
    const std::uint32_t ordinals = view.U32(d + 36);
    if (nameCount > kMaxNames || nameCount > functionCount ||
        !view.Has(functions, std::uint64_t{functionCount} * 4) ||
        !view.Has(names, std::uint64_t{nameCount} * 4) || !view.Has(ordinals, std::uint64_t{nameCount} * 2)) {
        return Fail("the export directory's tables lie outside the image");
    }
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        const std::uint32_t nameRva = view.U32(names + i * 4);
        const std::optional<std::string> name = view.Name(nameRva);
        if (!name)
            return Fail("export " + std::to_string(i) + ": its name at " + Hex(nameRva) +
                        " is not a terminated name inside the image");
        const std::uint16_t ordinal = view.U16(ordinals + i * 2);
        if (ordinal >= functionCount)
            return Fail("export " + *name + " has the ordinal index " + std::to_string(ordinal) +
                        ", past its table");
        const std::uint32_t rva = view.U32(functions + std::uint32_t{ordinal} * 4);
        // An address inside the export directory is a forwarder's text, not code or data.
        if (rva >= directory.rva && rva - directory.rva < directory.size) continue;
        if (!view.Has(rva, 1)) return Fail("export " + *name + " at " + Hex(rva) + " lies outside the image");
        image.exports.push_back(Export{*name, rva});
    }
    return {};
}

}  // namespace

Result<ParsedImage> ParseImage(std::span<const std::uint8_t> bytes) {
    const FileBytes file(bytes);
    if (file.Size() > kMaxImageSize) return Fail("the file is larger than " + Hex(kMaxImageSize) + " bytes");
    if (!file.Has(0, 64) || file.U16(0) != kDosMagic) return Fail("not a PE image: no MZ header");
    const std::uint32_t pe = file.U32(0x3C);
    if (!file.Has(pe, 24) || file.U32(pe) != kPeSignature)
        return Fail("not a PE image: no PE signature at " + Hex(pe));

    const std::uint16_t machine = file.U16(pe + 4);
    const std::uint16_t sectionCount = file.U16(pe + 6);
    const std::uint16_t optionalSize = file.U16(pe + 20);
    const std::uint16_t characteristics = file.U16(pe + 22);
    if (machine != kMachineI386) return Fail("wrong machine " + Hex(machine) + ": not an i386 image (0x14c)");
    if ((characteristics & kExecutableImage) == 0)
        return Fail("not an executable image (characteristics " + Hex(characteristics) + ")");

    const std::uint64_t optional = std::uint64_t{pe} + 24;
    if (optionalSize < kOptionalHeaderFixed || !file.Has(optional, optionalSize)) {
        return Fail("truncated: the optional header (" + Hex(optionalSize) + " bytes) does not fit");
    }
    const std::uint16_t magic = file.U16(optional);
    if (magic != kPe32Magic) return Fail("not a PE32 image: optional header magic " + Hex(magic));
    const std::uint16_t subsystem = file.U16(optional + 68);
    if (subsystem != kSubsystemNative) {
        return Fail("not a native image: subsystem " + std::to_string(subsystem) + " (a driver's is 1)");
    }

    ParsedImage image;
    image.entryRva = file.U32(optional + 16);
    image.preferredBase = file.U32(optional + 28);
    image.imageBaseField = static_cast<std::uint32_t>(optional + 28);
    image.sectionAlignment = file.U32(optional + 32);
    image.sizeOfImage = file.U32(optional + 56);
    image.sizeOfHeaders = file.U32(optional + 60);
    const std::uint32_t directoryCount = std::min(file.U32(optional + 92), kMaxDirectories);
    if ((characteristics & kRelocsStripped) != 0) {
        return Fail("its base relocations were stripped: it cannot be loaded away from its preferred base " +
                    Hex(image.preferredBase));
    }
    if (kOptionalHeaderFixed + directoryCount * 8 > optionalSize) {
        return Fail("truncated: the optional header (" + Hex(optionalSize) + " bytes) has no room for its " +
                    std::to_string(directoryCount) + " data directories");
    }
    const std::uint32_t a = image.sectionAlignment;
    if (a < kPageSize || (a & (a - 1)) != 0) {
        return Fail("section alignment " + Hex(a) +
                    ": sections must be page-aligned to have their own protections");
    }
    if (image.sizeOfImage == 0 || image.sizeOfImage > kMaxImageSize || image.sizeOfImage % a != 0) {
        return Fail("image size " + Hex(image.sizeOfImage) + ": not a multiple of the section alignment " +
                    Hex(a) + " up to " + Hex(kMaxImageSize));
    }

    const std::uint64_t table = optional + optionalSize;
    if (sectionCount == 0) return Fail("the image has no sections");
    if (sectionCount > kMaxSections)
        return Fail(std::to_string(sectionCount) + " sections: at most 96 are allowed");
    const std::uint64_t tableEnd = table + std::uint64_t{sectionCount} * 40;
    if (image.sizeOfHeaders < tableEnd || image.sizeOfHeaders > image.sizeOfImage) {
        return Fail("the headers' size " + Hex(image.sizeOfHeaders) + " does not hold the section table (" +
                    Range(table, tableEnd - table) + ") inside the image");
    }
    if (!file.Has(0, image.sizeOfHeaders)) {
        return Fail("truncated: the headers (" + Hex(image.sizeOfHeaders) +
                    " bytes) run past the end of the file (" + Hex(file.Size()) + " bytes)");
    }
    image.headerExtent = static_cast<std::uint32_t>(AlignUp(image.sizeOfHeaders, a));
    if (Result<void> sections = ReadSections(file, table, sectionCount, image); !sections)
        return Error{sections.message()};

    const auto code = std::find_if(image.sections.begin(), image.sections.end(), [&](const Section& s) {
        return image.entryRva >= s.rva && image.entryRva - s.rva < s.size;
    });
    if (code == image.sections.end() || !code->executable) {
        return Fail("the entry point " + Hex(image.entryRva) + " lies outside the code");
    }

    DataDirectory directories[kMaxDirectories];
    for (std::uint32_t i = 0; i < directoryCount; ++i) {
        directories[i] = {file.U32(optional + kOptionalHeaderFixed + i * 8),
                          file.U32(optional + kOptionalHeaderFixed + i * 8 + 4)};
    }
    if (directories[kTlsDirectory].Present())
        return Fail("the image has a TLS directory: a driver has no thread-local data");
    if (directories[kDelayImportDirectory].Present())
        return Fail("the image has delay-load imports, which are not bound");
    const ImageView view(file, image);
    for (const std::uint32_t i : {kExportDirectory, kImportDirectory, kRelocationDirectory}) {
        const DataDirectory& d = directories[i];
        if (d.Present() && (d.rva == 0 || !view.Has(d.rva, d.size))) {
            return Fail(std::string("the ") + kDirectoryNames[i] + " directory (" + Range(d.rva, d.size) +
                        ") lies outside the image");
        }
    }
    if (directories[kRelocationDirectory].Present()) {
        if (Result<void> r = ReadRelocations(view, directories[kRelocationDirectory], image); !r)
            return Error{r.message()};
    }
    if (directories[kImportDirectory].Present()) {
        if (Result<void> r = ReadImports(view, directories[kImportDirectory], image); !r)
            return Error{r.message()};
    }
    if (directories[kExportDirectory].Present()) {
        if (Result<void> r = ReadExports(view, directories[kExportDirectory], image); !r)
            return Error{r.message()};
    }
    return image;
}

}  // namespace vesk::image

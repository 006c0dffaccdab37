// Test helpers: the bytes of an image file with its header fields at hand, to change them; and the
// process's mappings of a loaded image, as /proc/self/maps lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::imagetest {

std::vector<std::uint8_t> ReadFile(const std::string& path);
std::string Hex(std::uint64_t value);

// A section's header in the file.
struct SectionHeader {
    std::uint64_t at = 0;  // file offset of the header
    std::uint32_t virtualSize = 0, rva = 0, rawSize = 0, rawOffset = 0, characteristics = 0;
};

class ImageBytes {
public:
    explicit ImageBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t>& Bytes() { return bytes_; }

    std::uint16_t U16(std::uint64_t at) const;
    std::uint32_t U32(std::uint64_t at) const;
    void SetU16(std::uint64_t at, std::uint16_t value);
    void SetU32(std::uint64_t at, std::uint32_t value);

    // File offsets of the headers' parts.
    std::uint64_t FileHeader() const { return U32(0x3C) + 4; }
    std::uint64_t Optional() const { return FileHeader() + 20; }
    std::uint64_t Directory(unsigned index) const { return Optional() + 96 + index * 8; }
    SectionHeader Section(std::string_view name) const;
    // The file offset of an RVA inside a section's data.
    std::uint64_t FileOffset(std::uint32_t rva) const;
    // The file offset of the first `text` followed by a NUL.
    std::uint64_t Find(std::string_view text) const;

private:
    std::vector<std::uint8_t> bytes_;
};

// One line of /proc/self/maps.
struct MapLine {
    std::uintptr_t start = 0, end = 0;
    std::string permissions;  // e.g. "r-xp"
};
// The lines of the mappings whose name contains `name`, in address order.
std::vector<MapLine> MappingsNamed(const std::string& name);

}  // namespace vesk::imagetest

#include "image/image_bytes.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vesk::imagetest {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::uint16_t ImageBytes::U16(std::uint64_t at) const {
    return static_cast<std::uint16_t>(bytes_.at(at) | bytes_.at(at + 1) << 8);
}
std::uint32_t ImageBytes::U32(std::uint64_t at) const {
    return U16(at) | static_cast<std::uint32_t>(U16(at + 2)) << 16;
}
void ImageBytes::SetU16(std::uint64_t at, std::uint16_t value) {
    bytes_.at(at) = static_cast<std::uint8_t>(value);
    bytes_.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}
void ImageBytes::SetU32(std::uint64_t at, std::uint32_t value) {
    SetU16(at, static_cast<std::uint16_t>(value));
    SetU16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

SectionHeader ImageBytes::Section(std::string_view name) const {
    const std::uint64_t table = Optional() + U16(FileHeader() + 16);
    for (unsigned i = 0; i < U16(FileHeader() + 2); ++i) {
        const std::uint64_t at = table + i * 40;
        std::string here;
        for (unsigned c = 0; c < 8 && bytes_.at(at + c) != 0; ++c)
            here.push_back(static_cast<char>(bytes_[at + c]));
        if (here == name) return {at, U32(at + 8), U32(at + 12), U32(at + 16), U32(at + 20), U32(at + 36)};
    }
    throw std::runtime_error("the image has no section " + std::string(name));
}

std::uint64_t ImageBytes::FileOffset(std::uint32_t rva) const {
    const std::uint64_t table = Optional() + U16(FileHeader() + 16);
    for (unsigned i = 0; i < U16(FileHeader() + 2); ++i) {
        const std::uint64_t at = table + i * 40;
        const std::uint32_t start = U32(at + 12);
        if (rva >= start && rva - start < U32(at + 16)) return U32(at + 20) + (rva - start);
    }
    throw std::runtime_error("no section's data holds " + Hex(rva));
}

std::uint64_t ImageBytes::Find(std::string_view text) const {
    const std::string needle = std::string(text) + '\0';
    const std::string_view haystack(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    const std::size_t at = haystack.find(needle);
    if (at == std::string_view::npos) throw std::runtime_error("the image has no " + std::string(text));
    return at;
}

std::vector<MapLine> MappingsNamed(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::vector<MapLine> lines;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) == std::string::npos) continue;
        std::istringstream fields(line);
        MapLine entry;
        char dash;
        fields >> std::hex >> entry.start >> dash >> entry.end >> entry.permissions;
        lines.push_back(entry);
    }
    return lines;
}

}  // namespace vesk::imagetest

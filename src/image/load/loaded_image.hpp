// A PE32 i386 native image mapped into this process and ready to run: headers and sections at
// their RVAs with their protections (none writable and executable), uninitialised data zeroed,
// relocated to the base the system chose, imports bound to the stand-in's exports. The owner
// unmaps it when destroyed, so it must outlive every call into the image: destroy it only after
// the driver's unload has returned. i386 only.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/pe/parsed_image.hpp"
#include "image/pe/result.hpp"

namespace vesk::image {

class LoadedImage {
public:
    // Reads and maps the image at `path`. A refusal names the file and the one cause, and leaves
    // nothing mapped.
    static Result<LoadedImage> Load(const std::string& path);
    // Maps the image whose file holds `bytes`; `name` is what messages and the mapping are called.
    static Result<LoadedImage> Map(std::span<const std::uint8_t> bytes, const std::string& name);

    LoadedImage(LoadedImage&& other) noexcept;
    LoadedImage& operator=(LoadedImage&& other) noexcept;
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;
    ~LoadedImage();

    // DriverEntry, for nt::io::DriverLoadOptions::entry.
    PDRIVER_INITIALIZE Entry() const;
    // The address of what the image exports as `name`, or nullptr.
    void* Export(std::string_view name) const;
    std::uintptr_t Base() const noexcept { return reinterpret_cast<std::uintptr_t>(base_); }
    std::size_t Size() const noexcept { return size_; }
    const ParsedImage& Parsed() const noexcept { return parsed_; }

    // What the image's mapping is called in /proc/self/maps: "/memfd:" this, then " (deleted)".
    static std::string MappingName(const std::string& name);

private:
    LoadedImage(void* base, std::size_t size, ParsedImage parsed);
    void Unmap() noexcept;

    void* base_ = nullptr;
    std::size_t size_ = 0;
    ParsedImage parsed_;
};

}  // namespace vesk::image

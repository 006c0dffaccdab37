// The stand-in's exports as an image sees them: every routine of ntoskrnl.exe, HAL.dll and
// NDIS.SYS the stand-in offers, by module and name, at an entry of the platform's calling
// convention. What is not here an image cannot import: the table is the stand-in's coverage of the
// real kernel. i386 only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "image/pe/layout.hpp"

namespace vesk::image {

struct ExportEntry {
    const char* module;  // as the platform's import libraries name it
    const char* name;
    const void* address;  // an entry of the routine's own convention
};

std::span<const ExportEntry> StandInExports();

// Imports bound to StandInExports(): modules compared without case, names exactly.
class StandInImports final : public ImportSource {
public:
    bool HasModule(std::string_view module) const override;
    std::optional<std::uint32_t> Find(std::string_view module, std::string_view name) const override;
};

}  // namespace vesk::image

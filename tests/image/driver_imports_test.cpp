// The built vesk.sys against the stand-in's exports: every import binds, and the image maps. Its
// DriverEntry is not run: its records have the platform's layout, not yet the stand-in's.
#include <gtest/gtest.h>

#include <set>

#include "image/image_bytes.hpp"
#include "image/load/export_table.hpp"
#include "image/load/loaded_image.hpp"
#include "image/pe/parse.hpp"
#include "image/pe/text.hpp"

namespace vesk::imagetest {
namespace {

TEST(DriverImage, EveryImportOfVeskSysIsExportedByTheStandIn) {
    const std::vector<std::uint8_t> bytes = ReadFile(VESK_DRIVER_IMAGE);
    const auto parsed = image::ParseImage(bytes);
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_FALSE(parsed.value().imports.empty());
    const auto bound = image::ResolveImports(parsed.value(), image::StandInImports());
    EXPECT_TRUE(bound) << bound.message();

    const auto loaded = image::LoadedImage::Load(VESK_DRIVER_IMAGE);
    ASSERT_TRUE(loaded) << loaded.message();
    EXPECT_NE(loaded.value().Base(), parsed.value().preferredBase);
}

TEST(DriverImage, TheExportTableNamesEachRoutineOnceWithAnEntry) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const image::ExportEntry& entry : image::StandInExports()) {
        SCOPED_TRACE(std::string(entry.module) + "!" + entry.name);
        EXPECT_NE(entry.address, nullptr);
        EXPECT_TRUE(seen.insert({entry.module, entry.name}).second) << "listed twice";
        EXPECT_TRUE(image::SameModule(entry.module, "ntoskrnl.exe") ||
                    image::SameModule(entry.module, "HAL.dll") ||
                    image::SameModule(entry.module, "NDIS.SYS"));
    }
}

}  // namespace
}  // namespace vesk::imagetest

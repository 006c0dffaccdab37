// Loading the test image (driver/image_driver.cxx) away from its preferred base and running its
// DriverEntry through the stand-in's driver load.
#include <gtest/gtest.h>

#include <map>

#include "image/image_bytes.hpp"
#include "image/load/loaded_image.hpp"
#include "nt/core/machine.hpp"
#include "nt/io/loader.hpp"

namespace vesk::imagetest {
namespace {

using image::LoadedImage;

const std::string kMapping = LoadedImage::MappingName("image_driver.sys");

// What DriverEntry returns when every one of its checks held: one bit each (image_driver.cxx).
constexpr NTSTATUS kEveryCheck = 0x3F;

// Runs the image's DriverEntry and its unload routine, which the test sets from the image's export
// (the driver object's layout is the platform's in the image, not yet the stand-in's).
void RunDriver(const LoadedImage& image) {
    const auto loaded = nt::io::LoadDriver({.entry = image.Entry()});
    ASSERT_TRUE(loaded.Ok()) << Hex(static_cast<ULONG>(loaded.Status()));
    EXPECT_EQ(loaded.Status(), kEveryCheck)
        << "the checks that failed: " << Hex(kEveryCheck & ~static_cast<ULONG>(loaded.Status()));
    const auto* unloads = static_cast<const LONG*>(image.Export("VeskImageUnloads"));
    ASSERT_NE(unloads, nullptr);
    EXPECT_EQ(*unloads, 0);  // uninitialised data starts zeroed
    loaded.Value()->DriverUnload = reinterpret_cast<PDRIVER_UNLOAD>(image.Export("VeskImageUnload"));
    ASSERT_NE(loaded.Value()->DriverUnload, nullptr);
    EXPECT_EQ(nt::io::UnloadDriver(loaded.Value()), STATUS_SUCCESS);
    EXPECT_EQ(*unloads, 1);
}

TEST(ImageLoad, DriverEntryRunsAwayFromThePreferredBaseWithItsCallsBound) {
    nt::Machine machine{nt::MachineOptions{}};
    {
        auto loaded = LoadedImage::Load(VESK_TEST_IMAGE);
        ASSERT_TRUE(loaded) << loaded.message();
        const LoadedImage& image = loaded.value();
        ASSERT_NE(image.Base(), image.Parsed().preferredBase);
        ASSERT_FALSE(image.Parsed().relocations.empty());

        // The table of check routines holds absolute addresses: moved into the mapped code.
        const image::Section& text = image.Parsed().sections.front();
        ASSERT_EQ(text.name, ".text");
        const auto* checks = static_cast<const std::uint32_t*>(image.Export("VeskImageChecks"));
        ASSERT_NE(checks, nullptr);
        for (int i = 0; i < 6; ++i) {
            EXPECT_GE(checks[2 * i], image.Base() + text.rva) << "check " << i;
            EXPECT_LT(checks[2 * i], image.Base() + text.rva + text.size) << "check " << i;
        }
        RunDriver(image);
        EXPECT_FALSE(MappingsNamed(kMapping).empty());
    }
    EXPECT_TRUE(MappingsNamed(kMapping).empty()) << "the image is still mapped after its owner is gone";
}

TEST(ImageLoad, EachSectionHasItsOwnProtectionsAndNoneIsWritableAndExecutable) {
    auto loaded = LoadedImage::Load(VESK_TEST_IMAGE);
    ASSERT_TRUE(loaded) << loaded.message();
    const LoadedImage& image = loaded.value();
    const std::vector<MapLine> lines = MappingsNamed(kMapping);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().start, image.Base());
    EXPECT_EQ(lines.back().end, image.Base() + image.Size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].permissions[1] == 'w' && lines[i].permissions[2] == 'x') << Hex(lines[i].start);
        if (i > 0) {
            EXPECT_EQ(lines[i - 1].end, lines[i].start) << "a hole in the image's mapping";
        }
    }
    const auto permissionsAt = [&](std::uintptr_t address) {
        for (const MapLine& line : lines) {
            if (address >= line.start && address < line.end) return line.permissions;
        }
        return std::string("unmapped");
    };
    // From the test image's section flags: code, initialised and uninitialised data, the import
    // address table (written by the loader, read by the code); everything else is read-only.
    const std::map<std::string, std::string> writableOrCode = {
        {".text", "r-xp"}, {".data", "rw-p"}, {".bss", "rw-p"}, {".idata", "rw-p"}};
    EXPECT_EQ(permissionsAt(image.Base()), "r--p") << "headers";
    for (const image::Section& section : image.Parsed().sections) {
        const auto expected = writableOrCode.find(section.name);
        const std::string want = expected != writableOrCode.end() ? expected->second : "r--p";
        EXPECT_EQ(permissionsAt(image.Base() + section.rva), want) << section.name;
        EXPECT_EQ(permissionsAt(image.Base() + section.rva + section.extent - 1), want) << section.name;
    }
}

TEST(ImageLoad, ModuleNamesCompareWithoutCase) {
    nt::Machine machine{nt::MachineOptions{}};
    ImageBytes bytes(ReadFile(VESK_TEST_IMAGE));
    std::uint64_t name = bytes.Find("NDIS.SYS");
    for (const char c : std::string("nDiS.sYs")) bytes.Bytes()[name++] = static_cast<std::uint8_t>(c);
    auto loaded = LoadedImage::Map(bytes.Bytes(), "image_driver.sys");
    ASSERT_TRUE(loaded) << loaded.message();
    RunDriver(loaded.value());
}

}  // namespace
}  // namespace vesk::imagetest

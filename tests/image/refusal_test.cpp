// Images the loader refuses: each built from the good test image by changing its bytes, each
// refused with the one message that names its cause, and none leaving anything mapped.
#include <gtest/gtest.h>

#include <functional>

#include "image/image_bytes.hpp"
#include "image/load/loaded_image.hpp"

namespace vesk::imagetest {
namespace {

using image::LoadedImage;

constexpr std::uint32_t kScnWrite = 0x80000000;

struct Row {
    const char* name;
    std::function<void(ImageBytes&)> mutate;
    std::string expected;  // the message, after "image_driver.sys: "
};

TEST(ImageRefusal, EachBadImageIsRefusedWithItsCauseAndLeavesNothingMapped) {
    const ImageBytes good(ReadFile(VESK_TEST_IMAGE));
    const std::uint64_t file = good.FileHeader();
    const std::uint64_t optional = good.Optional();
    const std::uint32_t sizeOfImage = good.U32(optional + 56);
    const SectionHeader text = good.Section(".text");
    const SectionHeader data = good.Section(".data");
    const SectionHeader reloc = good.Section(".reloc");
    // The first base relocation: its block's page and its entry's offset in the page.
    const std::uint16_t firstFixup = good.U16(reloc.rawOffset + 8);
    const std::uint32_t fixupPage = good.U32(reloc.rawOffset);
    // The first module's first import name entry.
    const std::uint64_t firstLookup = good.FileOffset(good.U32(good.FileOffset(good.U32(good.Directory(1)))));
    const std::string firstModule = "HAL.dll";

    const Row rows[] = {
        {"no MZ header", [](ImageBytes& b) { b.Bytes()[0] = 'X'; }, "not a PE image: no MZ header"},
        {"shorter than a DOS header", [](ImageBytes& b) { b.Bytes().resize(32); },
         "not a PE image: no MZ header"},
        {"PE header past the end", [](ImageBytes& b) { b.SetU32(0x3C, 0x7FFFFFF0); },
         "not a PE image: no PE signature at 0x7ffffff0"},
        {"x64 machine", [&](ImageBytes& b) { b.SetU16(file, 0x8664); },
         "wrong machine 0x8664: not an i386 image (0x14c)"},
        {"not executable", [&](ImageBytes& b) { b.SetU16(file + 18, b.U16(file + 18) & ~2); },
         "not an executable image (characteristics " + Hex(good.U16(file + 18) & ~2) + ")"},
        {"relocations stripped", [&](ImageBytes& b) { b.SetU16(file + 18, b.U16(file + 18) | 1); },
         "its base relocations were stripped: it cannot be loaded away from its preferred base 0x10000"},
        {"PE32+ header", [&](ImageBytes& b) { b.SetU16(optional, 0x20B); },
         "not a PE32 image: optional header magic 0x20b"},
        {"console subsystem", [&](ImageBytes& b) { b.SetU16(optional + 68, 3); },
         "not a native image: subsystem 3 (a driver's is 1)"},
        {"section alignment below a page", [&](ImageBytes& b) { b.SetU32(optional + 32, 0x200); },
         "section alignment 0x200: sections must be page-aligned to have their own protections"},
        {"image size off the alignment", [&](ImageBytes& b) { b.SetU32(optional + 56, sizeOfImage - 1); },
         "image size " + Hex(sizeOfImage - 1) +
             ": not a multiple of the section alignment 0x1000 up to 0x4000000"},
        {"no sections", [&](ImageBytes& b) { b.SetU16(file + 2, 0); }, "the image has no sections"},
        {"headers cut short", [](ImageBytes& b) { b.Bytes().resize(0x380); },
         "truncated: the headers (0x400 bytes) run past the end of the file (0x380 bytes)"},
        {"section data cut short", [&](ImageBytes& b) { b.Bytes().resize(data.rawOffset + 16); },
         "truncated: the data of section .data (" + Hex(data.rawOffset) + "-" +
             Hex(data.rawOffset + data.rawSize) + ") runs past the end of the file (" +
             Hex(data.rawOffset + 16) + " bytes)"},
        {"sections overlapping", [&](ImageBytes& b) { b.SetU32(data.at + 12, text.rva); },
         "sections overlap or are out of order: section .text (0x1000-0x2000) and section .data "
         "(0x1000-0x2000)"},
        {"a section past the image's end", [&](ImageBytes& b) { b.SetU32(reloc.at + 8, sizeOfImage); },
         "section .reloc (" + Hex(reloc.rva) + "-" + Hex(reloc.rva + sizeOfImage) +
             ") lies outside the image (" + Hex(sizeOfImage) + " bytes)"},
        {"writable code", [&](ImageBytes& b) { b.SetU32(text.at + 36, text.characteristics | kScnWrite); },
         "section .text (0x1000-0x2000) is writable and executable"},
        {"entry in data", [&](ImageBytes& b) { b.SetU32(optional + 16, data.rva); },
         "the entry point " + Hex(data.rva) + " lies outside the code"},
        {"entry past the code's end",
         [&](ImageBytes& b) { b.SetU32(optional + 16, text.rva + text.virtualSize); },
         "the entry point " + Hex(text.rva + text.virtualSize) + " lies outside the code"},
        {"TLS directory",
         [&](ImageBytes& b) { b.SetU32(b.Directory(9), data.rva), b.SetU32(b.Directory(9) + 4, 24); },
         "the image has a TLS directory: a driver has no thread-local data"},
        {"import directory outside the image", [&](ImageBytes& b) { b.SetU32(b.Directory(1), sizeOfImage); },
         "the import directory (" + Hex(sizeOfImage) + "-" +
             Hex(sizeOfImage + good.U32(good.Directory(1) + 4)) + ") lies outside the image"},
        {"relocation out of range", [&](ImageBytes& b) { b.SetU32(reloc.rawOffset, sizeOfImage); },
         "base relocation out of range: " + Hex(sizeOfImage + (firstFixup & 0xFFF)) +
             " is outside the image (" + Hex(sizeOfImage) + " bytes)"},
        {"relocation straddling the image's end",
         [&](ImageBytes& b) {
             b.SetU32(reloc.rawOffset, sizeOfImage - 0x1000);
             b.SetU16(reloc.rawOffset + 8, 0x3FFE);
         },
         "base relocation out of range: " + Hex(sizeOfImage - 2) + " is outside the image (" +
             Hex(sizeOfImage) + " bytes)"},
        {"relocation of an unknown type",
         [&](ImageBytes& b) {
             b.SetU16(reloc.rawOffset + 8, static_cast<std::uint16_t>(0xA000 | (firstFixup & 0xFFF)));
         },
         "unsupported base relocation type 10 at " + Hex(fixupPage + (firstFixup & 0xFFF))},
        {"import by ordinal", [&](ImageBytes& b) { b.SetU32(firstLookup, 0x80000005); },
         "imports " + firstModule + " ordinal 5: imports by ordinal are not bound"},
        {"import of a routine the stand-in lacks",
         [](ImageBytes& b) { b.Bytes()[b.Find("NdisSetEvent") + 11] = 'X'; },
         "imports what the stand-in does not export: NDIS.SYS!NdisSetEvenX"},
        {"import from a module the stand-in lacks",
         [](ImageBytes& b) { b.Bytes()[b.Find("NDIS.SYS") + 3] = 'X'; },
         "imports what the stand-in does not export: NDIX.SYS!NdisInitializeEvent (no such module), "
         "NDIX.SYS!NdisSetEvent (no such module), NDIX.SYS!NdisWaitEvent (no such module)"},
    };
    const std::string mapping = LoadedImage::MappingName("image_driver.sys");
    ASSERT_TRUE(MappingsNamed(mapping).empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ImageBytes bad = good;
        row.mutate(bad);
        const auto loaded = LoadedImage::Map(bad.Bytes(), "image_driver.sys");
        ASSERT_FALSE(loaded) << "loaded at " << Hex(loaded.value().Base());
        EXPECT_EQ(loaded.message(), "image_driver.sys: " + row.expected);
        EXPECT_TRUE(MappingsNamed(mapping).empty());
    }
}

TEST(ImageRefusal, AFileThatCannotBeReadIsNamed) {
    const auto loaded = LoadedImage::Load("/nonexistent/vesk.sys");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.message(), "/nonexistent/vesk.sys: cannot be read: No such file or directory");
}

}  // namespace
}  // namespace vesk::imagetest

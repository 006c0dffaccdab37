// MDLs: partial MDLs inside their source and target, freeing, counting and failing on demand.
#include "nt/io/mdl.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "nt/core/faults.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"
#include "nt/io/requests.hpp"

namespace vesk::iotest {
namespace {

class Mdls : public ::testing::Test {
protected:
    nt::Machine machine_{nt::MachineOptions{}};
    // 6000 bytes starting 100 bytes into a page: the source spans two pages.
    alignas(4096) std::array<unsigned char, 3 * 4096> memory_{};
    // Byte 100 of page-aligned memory, so the page counts are the same in every run. The source
    // ends at byte 6100 of 12288, which keeps even the rejected starts, one byte before the source
    // and one past its end, inside memory_.
    unsigned char* source_ = memory_.data() + 100;
    static constexpr ULONG kSourceLength = 6000;
};

TEST_F(Mdls, APartialMdlDescribesARangeInsideItsSourceThatItsTargetCanHold) {
    // Expected counts: Length 0 runs to the end of the source; a target holds the pages that the
    // range it was allocated for spans (1 page for 100 bytes at offset 100).
    struct Row {
        const char* name;
        long offset;       // of the partial range from the source's start
        ULONG length;      // as passed to IoBuildPartialMdl
        ULONG targetFor;   // bytes at the source's start the target MDL is allocated for
        const char* rule;  // nullptr: built
        ULONG expectCount;
    };
    // Offset 6000 with length 0 is still valid and gives an empty range, while 6001 is outside.
    // From offset 14, length 0 means 6000 - 14 = 5986 bytes. A length of 6000 from offset 10 would
    // end at 6010, past the source. In the last row the range lies inside the source but touches
    // two pages, and a target made for 100 bytes holds one.
    const Row rows[] = {
        {"length 0 runs to the end", 14, 0, kSourceLength, nullptr, kSourceLength - 14},
        {"a range inside", 200, 1000, kSourceLength, nullptr, 1000},
        {"nothing left at the very end", kSourceLength, 0, kSourceLength, nullptr, 0},
        {"a one-page range in a one-page target", 0, 100, 100, nullptr, 100},
        {"starts before the source", -1, 10, kSourceLength, "mdl.partial-outside-source", 0},
        {"starts after the source", kSourceLength + 1, 0, kSourceLength, "mdl.partial-outside-source", 0},
        {"runs past the end", 10, kSourceLength, kSourceLength, "mdl.partial-outside-source", 0},
        {"more pages than the target holds", 0, kSourceLength, 100, "mdl.partial-too-large", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new pair, so flags and counts left by one build can't affect the next.
        PMDL source = IoAllocateMdl(source_, kSourceLength, FALSE, FALSE, nullptr);
        PMDL target = IoAllocateMdl(source_, row.targetFor, FALSE, FALSE, nullptr);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(target, nullptr);
        target->ByteCount = 0xDEAD;  // left alone when the build is refused
        unsigned char* start = source_ + row.offset;
        {
            // A new capture for each row starts its count at zero, so the exact counts below
            // belong to this build alone.
            nt::verifier::Capture capture;
            IoBuildPartialMdl(source, target, start, row.length);
            if (row.rule == nullptr) {
                EXPECT_EQ(capture.Count(), 0u);
                EXPECT_EQ(MmGetMdlVirtualAddress(target), start);
                EXPECT_EQ(MmGetMdlByteCount(target), row.expectCount);
                // The system address of an MDL here is the address it describes, so the mapping
                // can be compared with start directly.
                EXPECT_EQ(MmGetSystemAddressForMdlSafe(target, NormalPagePriority), start);
            } else {
                EXPECT_TRUE(capture.Saw(row.rule));
                EXPECT_EQ(capture.Count(), 1u);
                EXPECT_EQ(target->ByteCount, 0xDEADu);
            }
        }
        // A refused build doesn't release the target. Both MDLs are freed on either path, or the
        // count after the loop would not be zero.
        IoFreeMdl(target);
        IoFreeMdl(source);
    }
    EXPECT_EQ(nt::io::Outstanding().mdls, 0u);
}

TEST_F(Mdls, FreeingAnMdlTwiceIsReportedAndCountsOnlyOnce) {
    PMDL mdl = IoAllocateMdl(source_, 10, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(nt::io::Outstanding().mdls, 1u);
    IoFreeMdl(mdl);
    EXPECT_EQ(nt::io::Outstanding().mdls, 0u);
    // The capture starts after the first, proper free, so what it sees comes from the calls below.
    nt::verifier::Capture capture;
    IoFreeMdl(mdl);
    EXPECT_TRUE(capture.Saw("mdl.double-free"));
    // A freed MDL is still recognised as such: mapping it is reported and gives nullptr, not an
    // address.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
    EXPECT_TRUE(capture.Saw("mdl.used-after-free"));
    // The second free must not lower the count again.
    EXPECT_EQ(nt::io::Outstanding().mdls, 0u);
}

TEST_F(Mdls, AllocationAndMappingFailWhenAFaultPlanSaysSo) {
    // The plan fails just the next allocation. The one after it, with the same arguments,
    // succeeds.
    nt::faults::FailNth(nt::faults::Site::Mdl, 1);
    EXPECT_EQ(IoAllocateMdl(source_, 10, FALSE, FALSE, nullptr), nullptr);
    PMDL mdl = IoAllocateMdl(source_, 10, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);

    // Mapping is a separate fault site, so this plan is set once the MDL exists and leaves
    // allocation alone.
    nt::faults::FailNth(nt::faults::Site::MdlMapping, 1);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    // A failed mapping must leave the flag clear. MmGetSystemAddressForMdlSafe trusts
    // MappedSystemVa when the flag is set, so a stale flag would stop the retry below from mapping
    // at all.
    EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), source_);
    EXPECT_EQ(mdl->MappedSystemVa, source_);  // a mapped MDL keeps its address
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), source_);
    nt::faults::Clear();
    IoFreeMdl(mdl);
}

TEST_F(Mdls, AFailedMappingThatAsksForABugCheckStopsTheSystem) {
    PMDL mdl = IoAllocateMdl(source_, 10, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    nt::verifier::Capture capture;
    nt::faults::FailNth(nt::faults::Site::MdlMapping, 1);
    // The TRUE argument asks for a bug check on failure. Under the capture the stop is recorded
    // and the call returns nullptr, so the test goes on and can free the MDL.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, TRUE, NormalPagePriority), nullptr);
    EXPECT_TRUE(capture.Saw("mdl.mapping-failed"));
    nt::faults::Clear();
    IoFreeMdl(mdl);
}

TEST(MdlTeardown, AnMdlNeverFreedIsReportedWhenTheMachineGoes) {
    nt::verifier::Capture capture;
    {
        nt::Machine machine{nt::MachineOptions{}};
        // Static storage keeps the described bytes valid past the machine's teardown, when the
        // forgotten MDL is found.
        static unsigned char buffer[8];
        // The pointer is compared and dropped, so nothing can free this MDL before the machine
        // goes.
        ASSERT_NE(IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr), nullptr);
    }
    EXPECT_TRUE(capture.Saw("teardown.mdls"));
    EXPECT_EQ(capture.Count(), 1u);
}

}  // namespace
}  // namespace vesk::iotest

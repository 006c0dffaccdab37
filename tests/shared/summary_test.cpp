// The end-of-run lines, and the status names they and every message use.
#include "shared/summary.hpp"

#include <gtest/gtest.h>

#include "shared/status_names.hpp"

namespace vesk::shared {
namespace {

TEST(Summary, CaptureLinesSayWhereEachFrameWentThenTcpdumpsThree) {
    CaptureCounts counts;
    counts.captured = 5;
    counts.indicated = 12;
    counts.refusedByAddressFilter = 4;
    counts.droppedNoRead = 2;
    counts.refusedByExpression = 1;
    counts.expression = true;
    counts.systemDropped = 3;
    // 12 indicated: 4 refused by the address filter, 2 dropped, 6 delivered, 1 of them refused by
    // the expression. tcpdump's "received by filter" is what the driver's filter took (12 - 4);
    // its "dropped by kernel" what was lost below the client (2 + 3).
    const std::vector<std::string> expected{
        "5 frames captured to out.pcap",
        "12 frames indicated to the handle",
        "4 frames refused by the driver's address filter (--accept-all keeps them)",
        "2 frames dropped by the driver (no read parked)",
        "1 frames refused by the BPF expression",
        "5 packets captured",
        "8 packets received by filter",
        "5 packets dropped by kernel",
    };
    EXPECT_EQ(CaptureSummary(counts, "out.pcap"), expected);

    counts.acceptAll = true;
    counts.expression = false;
    counts.refusedByAddressFilter = 0;
    const auto lines = CaptureSummary(counts);
    EXPECT_EQ(lines.front(), "5 frames captured");
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("address filter"), std::string::npos) << line;
        EXPECT_EQ(line.find("BPF"), std::string::npos) << line;
    }
    EXPECT_EQ(SendSummary({3, 180, 1, true}), "3 frames sent (180 bytes), 1 refused; interrupted");
}

TEST(StatusNames, NamesWithTheirValueAndBareValuesOtherwise) {
    EXPECT_EQ(StatusText(0xC0000120), "STATUS_CANCELLED (0xC0000120)");
    EXPECT_EQ(StatusText(0), "STATUS_SUCCESS (0x00000000)");  // NDIS_STATUS_SUCCESS too: the NT name
    EXPECT_EQ(StatusText(0xC001000F), "NDIS_STATUS_INVALID_PACKET (0xC001000F)");
    EXPECT_EQ(StatusText(0xC0001234), "0xC0001234");
    EXPECT_TRUE(StatusName(0xC0001234).empty());
}

}  // namespace
}  // namespace vesk::shared

// Shared by the Linux vesk tool and the Win32 client.
#include "shared/summary.hpp"

namespace vesk::shared {
namespace {

std::string Line(std::uint64_t count, std::string_view rest) { return std::to_string(count) + " " + std::string(rest); }

}  // namespace

std::vector<std::string> CaptureSummary(const CaptureCounts& counts, std::string_view destination) {
    std::vector<std::string> lines;
    lines.push_back(Line(counts.captured, "frames captured") +
                    (destination.empty() ? std::string() : " to " + std::string(destination)));
    lines.push_back(Line(counts.indicated, "frames indicated to the handle"));
    if (!counts.acceptAll) {
        lines.push_back(Line(counts.refusedByAddressFilter, "frames refused by the driver's address filter (--accept-all keeps them)"));
    }
    lines.push_back(Line(counts.droppedNoRead, "frames dropped by the driver (no read parked)"));
    if (counts.expression) lines.push_back(Line(counts.refusedByExpression, "frames refused by the BPF expression"));
    const std::uint64_t taken =
        counts.indicated > counts.refusedByAddressFilter ? counts.indicated - counts.refusedByAddressFilter : 0;
    lines.push_back(Line(counts.captured, "packets captured"));
    lines.push_back(Line(taken, "packets received by filter"));
    lines.push_back(Line(counts.droppedNoRead + counts.systemDropped, "packets dropped by kernel"));
    return lines;
}

std::string SendSummary(const SendCounts& counts) {
    return Line(counts.sent, "frames sent (") + std::to_string(counts.bytes) + " bytes), " +
           std::to_string(counts.refused) + " refused" + (counts.interrupted ? "; interrupted" : "");
}

}  // namespace vesk::shared

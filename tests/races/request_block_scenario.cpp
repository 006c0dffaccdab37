// A handle's request blocks all taken but one, whose completion gives it back while another
// request waits to be admitted: the request admitted then takes exactly that block, and must find
// the completion done with it.
#include <cstring>
#include <vector>

#include "kit.hpp"
#include "nt/sched/sched.hpp"
#include "ndis/standard_oids.hpp"
#include "scenarios.hpp"
#include "testbench/driver_record.hpp"
#include "testbench/processors.hpp"

namespace vesk::races {
namespace {

using adapters::Op;

constexpr std::size_t kHeld = REQUEST_BLOCK_COUNT - 1;

std::vector<std::uint8_t> CurrentAddressQuery() {
    std::vector<std::uint8_t> oid(OID_BUFFER_HEADER_SIZE + 6);
    const ULONG code = OID_802_3_CURRENT_ADDRESS;
    const ULONG length = 6;
    std::memcpy(oid.data(), &code, 4);
    std::memcpy(oid.data() + 4, &length, 4);
    return oid;
}

ULONG OidLength(const std::vector<std::uint8_t>& oid) {
    ULONG length = 0;
    std::memcpy(&length, oid.data() + 4, 4);
    return length;
}

bool BlockFree(POPEN_CONTEXT open) { return open->RequestFreeList.Flink != &open->RequestFreeList; }

std::size_t FreeBlocks(POPEN_CONTEXT open) {
    std::size_t free = 0;
    for (PLIST_ENTRY link = open->RequestFreeList.Flink; link != &open->RequestFreeList; link = link->Flink) {
        if (++free > REQUEST_BLOCK_COUNT) break;
    }
    return free;
}

// A link-speed query pended at the adapter, then three more that stay there for the whole race, so
// that every block is out. A taker sends one request after another, each refused for want of a
// block, while the first query is completed on a processor the seed picks: the block that
// completion gives back is the only free one, so the taker's admitted request is always in it. The
// taker's request is a statistics request (its block's request is never issued) or a query of the
// 6-byte current address, each of which would change what a completion still reading the block
// finds there.
void RequestBlockReuse(Run& run) {
    auto& adapter = run.Bench().Adapter();
    auto opened = run.Bench().OpenHandle();
    if (!run.CheckEq(opened.Status(), STATUS_SUCCESS, "opening the device")) return;
    testbench::VeskClient client(opened.Value());
    const client::Handle handle = client.Handle();
    const POPEN_CONTEXT open = testbench::ContextOf(handle);

    adapter.SetDefault(Op::Request, adapters::Plan{.finish = ndis::Finish::Pend});
    // The adapter completes the oldest pended request first: the subject goes first.
    std::vector<std::uint8_t> subject = LinkSpeedQuery();
    client::Overlapped subjectDone;
    run.CheckEq(client.ControlAsync(IOCTL_QUERY_OID, subject, subject, subjectDone), STATUS_PENDING,
                "the query is admitted");
    std::vector<std::vector<std::uint8_t>> held(kHeld, LinkSpeedQuery());
    client::Overlapped heldDone[kHeld];
    for (std::size_t h = 0; h < kHeld; ++h) {
        run.CheckEq(client.ControlAsync(IOCTL_QUERY_OID, held[h], held[h], heldDone[h]), STATUS_PENDING,
                    "a held query is admitted");
    }
    if (!run.CheckEq(adapter.Pending(Op::Request), std::size_t{REQUEST_BLOCK_COUNT}, "queries at the adapter")) {
        return;
    }
    // The taker's query, if it sends one, is answered at once.
    adapter.SetDefault(Op::Request, adapters::Plan{.finish = ndis::Finish::Now});

    const bool takerQueries = run.Chance(2);
    std::vector<std::uint8_t> taken = takerQueries ? CurrentAddressQuery() : std::vector<std::uint8_t>(OPEN_STATISTICS_SIZE);
    client::IoStatus takerResult;
    {
        Worker taker("taker", [&] {
            for (;;) {
                const ULONG code = takerQueries ? IOCTL_QUERY_OID : IOCTL_GET_STATISTICS;
                takerResult = client::DeviceIoControl(handle, code, taken.data(), static_cast<ULONG>(taken.size()),
                                                      taken.data(), static_cast<ULONG>(taken.size()));
                if (takerResult.status != STATUS_UNSUCCESSFUL) break;
                run.Mark("a request was refused while every block was out");
                // Tried again once a block is free. The list head is read between the scheduler's
                // steps, while every other thread is stopped at a point.
                if (!BlockFree(open)) nt::sched::SpinUntil(open, [open] { return BlockFree(open); });
            }
            if (!subjectDone.Done()) run.Mark("a request took the block before the query that gave it back completed");
        });
        run.Check(adapter.CompleteRequest(std::nullopt, run.Choose(testbench::ProcessorCount())).ok(),
                  "completing the first query");
        const client::IoStatus result = subjectDone.Wait();
        run.CheckEq(result.status, STATUS_SUCCESS, "the first query's status");
        run.CheckEq(result.information, subject.size(), "Information of the first query");
        run.CheckEq(OidLength(subject), 4u, "the length the first query reports");
        run.CheckEq(QueriedValue(subject), 1'000'000u, "the link speed the first query returns");
    }
    run.CheckEq(takerResult.status, STATUS_SUCCESS, "the taker's status");
    if (takerQueries) {
        run.CheckEq(takerResult.information, taken.size(), "Information of the taker's query");
        run.CheckEq(OidLength(taken), 6u, "the length the taker's query reports");
        run.Check(std::memcmp(taken.data() + OID_BUFFER_HEADER_SIZE, kStation.data(), 6) == 0,
                  "the taker's query returns the station address");
    } else {
        run.CheckEq(takerResult.information, std::size_t{OPEN_STATISTICS_SIZE}, "Information of the statistics");
    }

    for (std::size_t h = 0; h < kHeld; ++h) {
        run.Check(adapter.CompleteRequest(std::nullopt, run.Choose(testbench::ProcessorCount())).ok(),
                  "completing a held query");
        const client::IoStatus result = heldDone[h].Wait();
        run.CheckEq(result.status, STATUS_SUCCESS, "a held query's status");
        run.CheckEq(result.information, held[h].size(), "Information of a held query");
        run.CheckEq(QueriedValue(held[h]), 1'000'000u, "the link speed a held query returns");
    }
    // Nothing is in flight: every block is back on the free list, once.
    run.CheckEq(FreeBlocks(open), std::size_t{REQUEST_BLOCK_COUNT}, "free request blocks");
    run.CheckEq(client.Close(), STATUS_SUCCESS, "closing the handle");
}

}  // namespace

Scenario RequestBlockReuseScenario() {
    Scenario scenario;
    scenario.name = "request-block-reuse";
    scenario.tuning.expectedSteps = 250;
    scenario.marks = {"a request was refused while every block was out",
                      "a request took the block before the query that gave it back completed"};
    scenario.body = RequestBlockReuse;
    return scenario;
}

}  // namespace vesk::races

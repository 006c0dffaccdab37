// ThreadSanitizer must see what a real machine races on. The receive routines here are a
// test-only copy (planted.hpp); each row runs a load on four processors in a child process (so
// that a report and TSan's exit status belong to that run alone) with the driver's locking, which
// must draw no report, or with one fault planted, which must be reported as a data race in the
// routine that has it. Should the stand-in's own locks come to order the processors, or a copy
// escape TSan's view again, the planted rows fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "nt/sched/replay_line.hpp"
#include "nt/sched/sched.hpp"
#include "testbench/bench.hpp"
#include "tsan/planted.hpp"

namespace vesk::tsan_test {
namespace {

constexpr unsigned kProcessors = 4;
constexpr int kTsanExitCode = 66;  // ThreadSanitizer's exit status once it has reported
constexpr int kMostRounds = 50;    // loads a planted row may run before it must have been reported

// A frame of the given destination from a peer, 46 data bytes: copied from the lookahead.
std::vector<std::uint8_t> FrameTo(std::uint8_t firstDestinationByte) {
    std::vector<std::uint8_t> frame(60, 0x5A);
    frame[0] = firstDestinationByte;
    for (std::size_t i = 1; i < 6; ++i) frame[i] = 0xFF;
    frame[12] = 0x08;
    frame[13] = 0x00;
    return frame;
}

// A bench of four processors with one handle open; anything unexpected ends the child at once.
struct Rig {
    Rig() : bench(Options()), adapter(bench.Adapter()), client(bench.Open()) {}
    static testbench::BenchOptions Options() {
        testbench::BenchOptions options;
        options.machine.processors = kProcessors;
        return options;
    }
    testbench::Bench bench;
    adapters::ScriptedAdapter& adapter;
    testbench::VeskClient client;
};

// Readers keep reads parked while one indicator per processor indicates broadcast frames, so that
// reads complete on every processor at once; it ends once every read has been filled.
void CompleteReadsOnEveryProcessor() {
    constexpr unsigned kReaders = 8;  // enough parked reads that a completion often takes an old one
    constexpr unsigned kReadsPerReader = 200;
    Rig rig;
    if (rig.client.SetPacketFilter(NDIS_PACKET_TYPE_BROADCAST) != STATUS_SUCCESS) std::abort();
    std::atomic<unsigned> readersLeft{kReaders};
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < kReaders; ++r) {
        threads.push_back(nt::sched::Spawn("reader", [&] {
            std::vector<std::uint8_t> buffer(128);
            for (unsigned i = 0; i < kReadsPerReader; ++i) {
                if (rig.client.Read(buffer).status != STATUS_SUCCESS) std::abort();
            }
            readersLeft.fetch_sub(1);
        }));
    }
    const auto frame = FrameTo(0xFF);
    for (unsigned cpu = 0; cpu < kProcessors; ++cpu) {
        threads.push_back(nt::sched::Spawn("indicator", [&, cpu] {
            // A frame that finds no read parked is dropped, so indicating goes on until every read is filled.
            while (readersLeft.load() != 0) {
                if (!rig.adapter.IndicateAndWait(frame, cpu).ok()) std::abort();
            }
        }));
    }
    for (std::thread& thread : threads) nt::sched::Join(thread);
    // The planted fault counts with a plain update outside PoolLock, so two completions at once can
    // lose one of their counts: that row's count may fall short, never go over.
    const ULONG counted = rig.client.Statistics().ReadsCompleted;
    const ULONG completed = kReaders * kReadsPerReader;
    if (planted == Plant::CounterOutsideItsLock ? counted > completed : counted != completed) std::abort();
}

// A client thread changes the station address while frames that the address filter must judge
// arrive on every processor.
void ChangeTheAddressWhileFramesAreFiltered() {
    constexpr unsigned kChanges = 2000;
    constexpr unsigned kFramesPerProcessor = 1000;
    Rig rig;
    if (rig.client.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS) != STATUS_SUCCESS) std::abort();
    std::vector<std::thread> threads;
    threads.push_back(nt::sched::Spawn("changer", [&] {
        testbench::MacAddress address{0x02, 0, 0, 0, 0, 0};
        for (unsigned i = 0; i < kChanges; ++i) {
            address[5] = static_cast<std::uint8_t>(i);
            if (rig.client.SetStationAddress(address) != STATUS_SUCCESS) std::abort();
        }
    }));
    const auto frame = FrameTo(0x02);  // directed, to an address the handle never takes
    for (unsigned cpu = 0; cpu < kProcessors; ++cpu) {
        threads.push_back(nt::sched::Spawn("indicator", [&, cpu] {
            for (unsigned i = 0; i < kFramesPerProcessor; ++i) {
                if (!rig.adapter.IndicateAndWait(frame, cpu).ok()) std::abort();
            }
        }));
    }
    for (std::thread& thread : threads) nt::sched::Join(thread);
}

TEST(PlantedRace, TsanReportsAPlantedRaceInTheRoutineThatHasItAndNothingWithoutOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child runs this program afresh
    struct Row {
        const char* name;
        Plant plant;
        void (*load)();
        const char* racingRoutine;  // null: no report at all
    };
    const Row rows[] = {
        {"reads completing, counted under PoolLock", Plant::None, CompleteReadsOnEveryProcessor, nullptr},
        {"reads completing, counted after PoolLock is released", Plant::CounterOutsideItsLock,
         CompleteReadsOnEveryProcessor, "TransferDataComplete"},
        {"address changes, the filter copying under ReadLock", Plant::None, ChangeTheAddressWhileFramesAreFiltered,
         nullptr},
        {"address changes, the filter copying without ReadLock", Plant::AddressCopiedWithoutReadLock,
         ChangeTheAddressWhileFramesAreFiltered, "AddressFilterAccepts"},
    };
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.racingRoutine == nullptr) {
            EXPECT_EXIT(
                {
                    planted = row.plant;
                    row.load();
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), ::testing::Not(HasSubstr("ThreadSanitizer")));
        } else {
            // A race is reported only when two of its accesses are not ordered by anything TSan
            // sees, and on a busy machine one load may run without two such accesses ever meeting;
            // so the load is run again, a bounded number of times, until TSan has reported.
            EXPECT_EXIT(
                {
                    planted = row.plant;
                    for (int round = 0; round < kMostRounds && nt::sched::SanitizerReports() == 0; ++round) {
                        row.load();
                    }
                    std::exit(0);
                },
                ::testing::ExitedWithCode(kTsanExitCode),
                AllOf(HasSubstr("WARNING: ThreadSanitizer: data race"), HasSubstr(row.racingRoutine)));
        }
    }
}

}  // namespace
}  // namespace vesk::tsan_test

// Free-running, for ThreadSanitizer and real overlap: the station address flips between two values
// while frames are filtered on four processors. The frames go to the old address, the new one,
// every byte-wise mixture of the two and an address that is neither; a filled read may hold only
// a frame to the old or the new address.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

constexpr unsigned kProcessors = 4;
constexpr std::size_t kIndicators = kProcessors;  // one a processor, each waiting for its frame
constexpr std::size_t kReaders = 3;
constexpr unsigned kFlips = 400;
constexpr unsigned kRoundsPerIndicator = 20;
constexpr std::size_t kData = 8;

// Two addresses that differ in every byte; neither is a broadcast or group address.
constexpr MacAddress kOld{0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr MacAddress kNew{0x06, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
constexpr MacAddress kNeither{0x02, 0x33, 0x33, 0x33, 0x33, 0x33};

// Destination `index`: bit b set takes byte b from kNew, else from kOld; 0 is kOld, 63 kNew, and
// 64 is kNeither.
constexpr unsigned kDestinations = 65;
MacAddress Destination(unsigned index) {
    if (index == 64) return kNeither;
    MacAddress address{};
    for (unsigned b = 0; b < 6; ++b) address[b] = (index >> b & 1) != 0 ? kNew[b] : kOld[b];
    return address;
}

TEST(StationStress, FramesFilteredOnFourProcessorsWhileTheAddressFlipsSeeTheOldOrTheNewAddressWhole) {
    testbench::BenchOptions options;
    options.machine.processors = kProcessors;
    testbench::Bench bench(options);
    adapters::ScriptedAdapter& adapter = bench.Adapter();
    testbench::VeskClient client = bench.Open();
    ASSERT_EQ(client.SetPacketFilter(kPromiscuous), STATUS_SUCCESS);
    ASSERT_EQ(client.SetStationAddress(kOld), STATUS_SUCCESS);
    const client::Handle handle = client.Handle();
    {
        // The filter is in force before the race: a frame to the address set fills a read.
        auto buffer = ReadBuffer(kHeader + kData);
        client::Overlapped read;
        ASSERT_EQ(client.ReadAsync(buffer, read), STATUS_PENDING);
        ASSERT_TRUE(adapter.Indicate(Frame(kNeither, kPeer, kData, 1), 0));
        ASSERT_TRUE(adapter.Indicate(Frame(kOld, kPeer, kData, 2), 1));
        adapter.WaitAllDelivered();
        ASSERT_TRUE(read.Done());
        EXPECT_EQ(FrameId(buffer), 2u);
    }

    std::mutex lock;
    std::vector<std::string> problems;  // guarded by lock, like the counts
    unsigned acceptedOld = 0;
    unsigned acceptedNew = 0;
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < kReaders; ++r) {
        threads.push_back(nt::sched::Spawn("reader", [&] {
            auto buffer = ReadBuffer(kHeader + kData);
            for (;;) {
                client::Overlapped read;
                const NTSTATUS started =
                    client::ReadFile(handle, buffer.data(), static_cast<ULONG>(buffer.size()), read);
                if (started == STATUS_INVALID_HANDLE) return;  // closed: this reader is done
                const client::IoStatus io = read.Wait();
                if (io.status != STATUS_SUCCESS) continue;  // flushed by the close
                const std::uint32_t id = FrameId(buffer);
                std::lock_guard hold(lock);
                if (id % kDestinations == 0) {
                    ++acceptedOld;
                } else if (id % kDestinations == 63) {
                    ++acceptedNew;
                } else {
                    problems.push_back("frame " + std::to_string(id) + " to destination " +
                                       std::to_string(id % kDestinations) +
                                       ", a mixture of the two addresses or neither, filled a read");
                }
            }
        }));
    }
    std::atomic<std::size_t> indicating{kIndicators};
    for (std::size_t t = 0; t < kIndicators; ++t) {
        threads.push_back(nt::sched::Spawn("indicator", [&, t] {
            for (unsigned round = 0; round < kRoundsPerIndicator; ++round) {
                for (unsigned d = 0; d < kDestinations; ++d) {
                    const auto id = static_cast<std::uint32_t>((t * kRoundsPerIndicator + round) * kDestinations + d);
                    // Delivered before the next, so that every frame is filtered while the address flips.
                    if (!adapter.IndicateAndWait(Frame(Destination(d), kPeer, kData, id), static_cast<unsigned>(t))) {
                        ADD_FAILURE() << "indication " << id << " refused";
                    }
                }
            }
            indicating.fetch_sub(1);
        }));
    }
    // Flips until the indicators are done and at least kFlips times, ending at kNew.
    std::thread flipper = nt::sched::Spawn("flipper", [&] {
        for (unsigned flip = 0; flip < kFlips || indicating.load() != 0 || flip % 2 == 0; ++flip) {
            if (client.SetStationAddress(flip % 2 == 0 ? kNew : kOld) != STATUS_SUCCESS) {
                ADD_FAILURE() << "flip " << flip << " refused";
                return;
            }
        }
    });
    nt::sched::Join(flipper);
    adapter.WaitAllDelivered();
    ASSERT_EQ(client.Close(), STATUS_SUCCESS);
    for (auto& thread : threads) nt::sched::Join(thread);

    for (const std::string& problem : problems) ADD_FAILURE() << problem;
    // How many frames got through depends on timing; it is printed, not checked.
    std::printf("frames accepted while flipping: %u to the old address, %u to the new\n", acceptedOld, acceptedNew);
}

}  // namespace
}  // namespace vesk::receive_test

// Free-running load, for ThreadSanitizer: processors indicating frames to several handles while
// client threads park and cancel reads on them and the handles are closed under that load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ndis/control.hpp"
#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

constexpr unsigned kProcessors = 4;
constexpr std::size_t kHandles = 3;
constexpr std::size_t kReadersPerHandle = 3;
constexpr std::size_t kIndicators = 2;
constexpr std::uint32_t kFramesPerIndicator = 500;
constexpr std::size_t kReadLength = 128;
constexpr UINT kLookahead = 100;  // frames of more data bytes go by transfer

// Frames of 40 to 199 data bytes, by id: some copied from the lookahead, some transferred.
std::size_t DataLength(std::uint32_t id) { return 40 + id % 160; }

// What the reads of one handle ended with.
struct Tally {
    std::mutex lock;
    ULONG filled = 0;  // guarded by lock, like the rest
    ULONG bytes = 0;
    std::set<std::uint32_t> frames;
    std::vector<std::string> problems;

    void Record(NTSTATUS status, ULONG_PTR information, const std::vector<std::uint8_t>& buffer) {
        std::lock_guard hold(lock);
        if (status == STATUS_SUCCESS) {
            const std::uint32_t id = FrameId(buffer);
            const auto frame = Frame(kBroadcast, kPeer, DataLength(id), id);
            const std::size_t expected = std::min(frame.size(), kReadLength);
            if (information != expected || !std::equal(frame.begin(), frame.begin() + expected, buffer.begin())) {
                problems.push_back("a filled read does not hold the start of frame " + std::to_string(id));
            }
            if (!frames.insert(id).second) problems.push_back("frame " + std::to_string(id) + " filled two reads");
            ++filled;
            bytes += static_cast<ULONG>(information);
        } else if (status == STATUS_CANCELLED || status == STATUS_UNSUCCESSFUL) {
            // Cancelled, flushed by cleanup, or refused once cleanup had begun.
            if (information != 0) problems.push_back("a read that got no frame reports bytes");
        } else if (status != STATUS_INVALID_HANDLE) {  // the handle was already closed
            problems.push_back("a read ended with status " + std::to_string(status));
        }
    }
};

// One round: handles opened, then readers, indicators, the adapter finishing transfers and a
// closer all at once; then the checks on what every read and every handle ended with.
void RunRound(testbench::Bench& bench, adapters::ScriptedAdapter& adapter, std::uint32_t firstId) {
    std::vector<testbench::VeskClient> clients;
    std::vector<std::unique_ptr<FileRef>> files;
    std::vector<client::Handle> handles;
    for (std::size_t h = 0; h < kHandles; ++h) {
        clients.push_back(bench.Open());
        ASSERT_EQ(clients.back().SetPacketFilter(kPromiscuous), STATUS_SUCCESS);
        files.push_back(std::make_unique<FileRef>(clients.back().Handle()));
        handles.push_back(clients.back().Handle());
    }
    std::vector<Tally> tallies(kHandles);
    // The indications made so far, for the closer.
    std::mutex issuedLock;
    std::condition_variable issuedMore;
    std::vector<adapters::IndicationId> issued;  // guarded by issuedLock
    std::atomic<bool> stopCompleting{false};
    std::vector<std::thread> threads;

    for (std::size_t h = 0; h < kHandles; ++h) {
        for (std::size_t r = 0; r < kReadersPerHandle; ++r) {
            threads.push_back(nt::sched::Spawn("reader", [&, h, r] {
                auto buffer = ReadBuffer(kReadLength);
                for (unsigned i = 0;; ++i) {
                    client::Overlapped read;
                    const NTSTATUS started =
                        client::ReadFile(handles[h], buffer.data(), static_cast<ULONG>(buffer.size()), read);
                    if ((i + r) % 3 == 0) (void)client::CancelIo(handles[h]);
                    const client::IoStatus io = read.Wait();
                    tallies[h].Record(io.status, io.information, buffer);
                    if (started == STATUS_INVALID_HANDLE) return;  // closed: this reader is done
                    std::fill(buffer.begin(), buffer.end(), kUntouched);
                }
            }));
        }
    }
    for (std::size_t t = 0; t < kIndicators; ++t) {
        threads.push_back(nt::sched::Spawn("indicator", [&, t] {
            for (std::uint32_t i = 0; i < kFramesPerIndicator; ++i) {
                const std::uint32_t id = firstId + static_cast<std::uint32_t>(t) * kFramesPerIndicator + i;
                const auto indication = adapter.Indicate(Frame(kBroadcast, kPeer, DataLength(id), id), id % kProcessors);
                std::lock_guard hold(issuedLock);
                if (indication.ok()) {
                    issued.push_back(indication.value());
                } else {
                    ADD_FAILURE() << "indication " << id << " refused";
                    issued.push_back(0);  // counted, so that the closer still goes on
                }
                issuedMore.notify_all();
            }
        }));
    }
    // Handle h is closed once (h + 1) quarters of the frames are on their way and the last of
    // them has been delivered, to every handle still open: each handle has had frames before it closes.
    threads.push_back(nt::sched::Spawn("closer", [&] {
        const std::uint32_t total = kIndicators * kFramesPerIndicator;
        for (std::size_t h = 0; h < kHandles; ++h) {
            const std::size_t quota = total * (h + 1) / (kHandles + 1);
            adapters::IndicationId last = 0;
            {
                std::unique_lock hold(issuedLock);
                issuedMore.wait(hold, [&] { return issued.size() >= quota; });
                last = issued[quota - 1];
            }
            if (last != 0) {
                EXPECT_GE(adapter.WaitDelivered(last), kHandles - h) << "handles reached";
            }
            (void)client::CloseHandle(handles[h]);
        }
    }));
    // Every transfer pends; this thread finishes them on the processors in turn, until every
    // other thread is done (cleanup waits for a read whose transfer is still pending).
    std::thread completer = nt::sched::Spawn("completer", [&] {
        for (unsigned cpu = 0; !stopCompleting.load() || adapter.Pending(adapters::Op::Transfer) != 0;) {
            if (adapter.CompleteTransfer(NDIS_STATUS_SUCCESS, std::nullopt, cpu % kProcessors)) {
                ++cpu;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (auto& thread : threads) nt::sched::Join(thread);
    adapter.WaitAllDelivered();
    stopCompleting.store(true);
    nt::sched::Join(completer);

    for (std::size_t h = 0; h < kHandles; ++h) {
        SCOPED_TRACE("handle " + std::to_string(h));
        Tally& tally = tallies[h];
        for (const auto& problem : tally.problems) ADD_FAILURE() << problem;
        // After cleanup every read of the handle has ended, so its counters are final.
        const OPEN_STATISTICS stats = files[h]->Statistics();
        EXPECT_EQ(stats.ReadsCompleted, tally.filled);
        EXPECT_EQ(stats.BytesReceived, tally.bytes);
        EXPECT_EQ(stats.FramesIndicated, stats.ReadsCompleted + stats.FramesDropped)
            << "every frame that reached the handle was delivered or dropped";
        EXPECT_GT(stats.FramesIndicated, 0u);
    }
    EXPECT_EQ(ndis::AllocatedPackets(), 0u);
    for (auto& client : clients) (void)client.Close();  // already closed: forget the handles
    files.clear();
    EXPECT_TRUE(adapter.OpenBindings().empty());
}

TEST(Stress, ReadsCancelsFramesAndClosesAtOnceEndEveryReadOnceAndLeaveNothing) {
    constexpr int kRounds = 4;
    testbench::BenchOptions options;
    options.machine.processors = kProcessors;
    options.adapter.reset();
    testbench::Bench bench(options);
    adapters::ScriptedAdapter& adapter = bench.AddAdapter(u"vesk0", [] {
        ndis::AdapterOptions adapterOptions;
        adapterOptions.lookaheadSize = kLookahead;
        return adapterOptions;
    }());
    adapter.SetDefault(adapters::Op::Transfer, {.finish = ndis::Finish::Pend});
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunRound(bench, adapter, 1 + static_cast<std::uint32_t>(round) * kIndicators * kFramesPerIndicator);
    }
}

}  // namespace
}  // namespace vesk::receive_test

// Completion ports: reads parked on an associated handle post their ends to the port, in the order
// they finish and whatever their outcome, and a reader reaps many in one call.
#include "client/completion_port.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "receive/support.hpp"

namespace vesk::receive_test {
namespace {

using namespace std::chrono_literals;
using client::CompletionEntry;
using client::PortHandle;

// Given when the handle is associated, and expected back unchanged in the entries its reads post.
constexpr ULONG_PTR kKey = 0x5EC7;

// The thread is asleep in the kernel (state S in /proc), as one waiting on a port is.
bool ThreadSleeping(pid_t thread) {
    if (thread == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A port with the rig's handle associated under kKey; closed when the test ends.
struct PortRig {
    // The null port handle asks for a new port, and the same call ties the rig's handle to it.
    // This relies on rig being declared before port, so the handle is already open here.
    PortRig() {
        auto created = client::CreateIoCompletionPort(rig.client.Handle(), PortHandle{}, kKey);
        // ASSERT macros return from the enclosing function, which a constructor does not allow, so
        // a failure is only recorded here.
        EXPECT_TRUE(created.Ok()) << std::hex << created.Status();
        port = created.Value();
    }
    // Runs before the members are destroyed, so the port closes while the rig still exists.
    ~PortRig() { EXPECT_EQ(client::CloseCompletionPort(port), STATUS_SUCCESS); }

    Rig rig;
    PortHandle port;
};

TEST(CompletionPorts, ParkedReadsPostTheirEndsInOrderAndAreReapedInOneCall) {
    std::vector<std::vector<std::uint8_t>> buffers(3, ReadBuffer(100));
    client::Overlapped reads[3];
    // Declared after the buffers and reads, so it is destroyed before the memory a parked read
    // points to.
    PortRig p;
    // Three reads for two frames: the last stays parked for the cancellation below.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p.rig.client.ReadAsync(buffers[i], reads[i]), STATUS_PENDING);
    // With the 14-byte header these are 54 and 64 bytes, so both fit whole in a 100-byte read and
    // information equals the frame size.
    const auto first = Frame(kBroadcast, kPeer, 40, 1), second = Frame(kBroadcast, kPeer, 50, 2);
    ASSERT_EQ(p.rig.Indicate(first), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(p.rig.Indicate(second), NDIS_STATUS_SUCCESS);

    CompletionEntry entries[8];
    // A zero timeout requires both entries to be queued once the indications have returned. The
    // call hands over the two it finds without waiting to fill all eight slots.
    ASSERT_EQ(client::GetQueuedCompletionStatusEx(p.port, entries, 0ms), 2u);
    EXPECT_EQ(entries[0].overlapped, &reads[0]);
    EXPECT_EQ(entries[1].overlapped, &reads[1]);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].key, kKey);
        EXPECT_EQ(entries[i].io.status, STATUS_SUCCESS);
        EXPECT_EQ(FrameId(buffers[i]), static_cast<std::uint32_t>(i + 1));
    }
    EXPECT_EQ(entries[0].io.information, first.size());
    EXPECT_EQ(entries[1].io.information, second.size());

    // A cancelled read posts its end too.
    ASSERT_EQ(p.rig.client.CancelIo(), STATUS_SUCCESS);
    CompletionEntry cancelled;
    // This status says only that an entry was taken; the read's own outcome is in the entry's
    // io.status.
    ASSERT_EQ(client::GetQueuedCompletionStatus(p.port, cancelled, 60s), STATUS_SUCCESS);
    EXPECT_EQ(cancelled.overlapped, &reads[2]);
    EXPECT_EQ(cancelled.io.status, STATUS_CANCELLED);
    // Three reads gave three entries, so the port must now be empty.
    EXPECT_EQ(client::GetQueuedCompletionStatus(p.port, cancelled, 0ms), STATUS_TIMEOUT);
}

TEST(CompletionPorts, ARequestRefusedAtOncePostsItsEnd) {
    // One byte less than an Ethernet header, so the read is refused instead of parked.
    auto shortBuffer = ReadBuffer(13);
    client::Overlapped read;
    PortRig p;
    EXPECT_EQ(p.rig.client.ReadAsync(shortBuffer, read), STATUS_UNSUCCESSFUL);
    CompletionEntry entry;
    ASSERT_EQ(client::GetQueuedCompletionStatus(p.port, entry, 0ms), STATUS_SUCCESS);
    EXPECT_EQ(entry.overlapped, &read);
    EXPECT_EQ(entry.io.status, STATUS_UNSUCCESSFUL);
}

TEST(CompletionPorts, SynchronousCallsOnAnAssociatedHandlePostNothing) {
    // As on Win32: the end of a synchronous call goes to its caller alone. A port's reaper that
    // took it would find another thread's stack record and count a request of its own ended.
    auto shortBuffer = ReadBuffer(13);
    client::Overlapped kept;
    PortRig p;
    EXPECT_EQ(p.rig.client.Write(Frame(kPeer, kStation, 50)).status, STATUS_SUCCESS);
    EXPECT_EQ(p.rig.client.Statistics().SendsIssued, 1u);
    EXPECT_EQ(p.rig.client.Read(shortBuffer).status, STATUS_UNSUCCESSFUL);
    // An overlapped record kept off the port, as with the low bit of a Win32 event handle.
    kept.KeepOffPort();
    EXPECT_EQ(p.rig.client.ReadAsync(shortBuffer, kept), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(kept.Wait().status, STATUS_UNSUCCESSFUL);
    CompletionEntry entry;
    EXPECT_EQ(client::GetQueuedCompletionStatus(p.port, entry, 0ms), STATUS_TIMEOUT);
    EXPECT_EQ(client::CompletionsPosted(p.port), 0u);
    // Without the mark the same record's next request posts its end.
    kept.KeepOffPort(false);
    EXPECT_EQ(p.rig.client.ReadAsync(shortBuffer, kept), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(client::GetQueuedCompletionStatus(p.port, entry, 0ms), STATUS_SUCCESS);
    EXPECT_EQ(entry.overlapped, &kept);
}

TEST(CompletionPorts, AnEndlessWaitOnAnEmptyPortWaitsForItsEntry) {
    auto shortBuffer = ReadBuffer(13);
    client::Overlapped refused;
    PortRig p;
    CompletionEntry entry;
    std::atomic<bool> returned{false};
    std::atomic<pid_t> reaperId{0};
    NTSTATUS reaped = STATUS_PENDING;
    std::thread reaper([&] {
        reaperId.store(::gettid());
        reaped = client::GetQueuedCompletionStatus(p.port, entry, std::chrono::milliseconds::max());
        returned.store(true);
    });
    // Posted once the reaper is asleep on the port (or has wrongly returned already).
    ASSERT_TRUE(Eventually([&] { return returned.load() || ThreadSleeping(reaperId.load()); }));
    (void)p.rig.client.ReadAsync(shortBuffer, refused);
    reaper.join();
    EXPECT_EQ(reaped, STATUS_SUCCESS) << "an endless wait returned without an entry";
    EXPECT_EQ(entry.overlapped, &refused);
}

TEST(CompletionPorts, AReaperWaitingOnThePortWakesForACompletionOnAProcessor) {
    auto buffer = ReadBuffer(100);
    client::Overlapped read;
    PortRig p;
    ASSERT_EQ(p.rig.client.ReadAsync(buffer, read), STATUS_PENDING);
    CompletionEntry entry;
    NTSTATUS reaped = STATUS_PENDING;
    // The reaper may start waiting before or after the frame arrives; the entry stays queued, so
    // either order passes. The join makes its writes visible to the checks.
    std::thread reaper([&] { reaped = client::GetQueuedCompletionStatus(p.port, entry, 60s); });
    ASSERT_EQ(p.rig.Indicate(Frame(kBroadcast, kPeer, 20, 9)), NDIS_STATUS_SUCCESS);
    reaper.join();
    EXPECT_EQ(reaped, STATUS_SUCCESS) << "no entry within 60 s";
    EXPECT_EQ(entry.overlapped, &read);
    EXPECT_EQ(FrameId(buffer), 9u);
}

TEST(CompletionPorts, AnOverlappedDestroyedBeforeItsEntryIsTakenTakesItBack) {
    auto buffer = ReadBuffer(100);
    PortRig p;
    {
        // The inner scope ends the read's life while its entry is still queued. Left there, the
        // entry would hand the reaper a dangling pointer.
        client::Overlapped read;
        ASSERT_EQ(p.rig.client.ReadAsync(buffer, read), STATUS_PENDING);
        ASSERT_EQ(p.rig.Indicate(Frame(kBroadcast, kPeer, 20)), NDIS_STATUS_SUCCESS);
    }
    CompletionEntry entry;
    EXPECT_EQ(client::GetQueuedCompletionStatus(p.port, entry, 0ms), STATUS_TIMEOUT);
}

TEST(CompletionPorts, AssociationsAreCheckedAndEndWithTheirHandleOrPort) {
    PortRig p;
    const PortHandle none{};
    // The handle already belongs to p.port.
    EXPECT_EQ(client::CreateIoCompletionPort(p.rig.client.Handle(), none, 1).Status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client::CreateIoCompletionPort(client::Handle{0xBAD0}, none, 1).Status(), STATUS_INVALID_HANDLE);
    // Without a file handle the call can only create a port, so naming an existing one is a
    // parameter error. With a real handle, as below, the same bad port value is reported as an
    // invalid handle.
    EXPECT_EQ(client::CreateIoCompletionPort(client::Handle{}, PortHandle{0xBAD0}, 1).Status(),
              STATUS_INVALID_PARAMETER);
    auto second = p.rig.bench.OpenHandle();
    ASSERT_TRUE(second.Ok());
    EXPECT_EQ(client::CreateIoCompletionPort(second.Value(), PortHandle{0xBAD0}, 1).Status(), STATUS_INVALID_HANDLE);

    // A second handle joins the same port under its own key; a closed port is gone.
    auto other = client::CreateIoCompletionPort(client::Handle{}, none, 0);
    ASSERT_TRUE(other.Ok());
    ASSERT_TRUE(client::CreateIoCompletionPort(second.Value(), other.Value(), 2).Ok());
    {
        // A refused read is a quick way to get an entry. Its key must be the 2 given at
        // association, not the 0 given when the port was created.
        auto buffer = ReadBuffer(13);
        client::Overlapped refused;
        (void)client::ReadFile(second.Value(), buffer.data(), 13, refused);
        CompletionEntry entry;
        ASSERT_EQ(client::GetQueuedCompletionStatus(other.Value(), entry, 0ms), STATUS_SUCCESS);
        EXPECT_EQ(entry.key, 2u);
    }
    EXPECT_EQ(client::CloseCompletionPort(other.Value()), STATUS_SUCCESS);
    EXPECT_EQ(client::CloseCompletionPort(other.Value()), STATUS_INVALID_HANDLE);
    CompletionEntry entry;
    EXPECT_EQ(client::GetQueuedCompletionStatus(other.Value(), entry, 0ms), STATUS_INVALID_HANDLE);
    // The association ended with the port: the handle may join another.
    auto third = client::CreateIoCompletionPort(second.Value(), none, 3);
    ASSERT_TRUE(third.Ok());
    // The reverse of PortRig's order: the handle closes first, and its port must still close
    // normally.
    EXPECT_EQ(client::CloseHandle(second.Value()), STATUS_SUCCESS);
    EXPECT_EQ(client::CloseCompletionPort(third.Value()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::receive_test

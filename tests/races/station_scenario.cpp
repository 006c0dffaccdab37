// The station address flips between two values while frames to both, to neither and to the two
// mixtures of them are filtered on two processors. A filter sees the old address or the new one:
// a frame to a mixture, or to neither, is never accepted.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kit.hpp"
#include "scenarios.hpp"

namespace vesk::races {
namespace {

// Two addresses that differ in every byte, and the two mixtures a torn copy could give. None is
// a broadcast or group address, and none is the frames' source.
constexpr Address kOld{0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
constexpr Address kNew{0x06, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
constexpr Address kOldThenNew{0x02, 0x0A, 0x0B, 0x1C, 0x1D, 0x1E};
constexpr Address kNewThenOld{0x06, 0x1A, 0x1B, 0x0C, 0x0D, 0x0E};
constexpr Address kNeither{0x02, 0x33, 0x33, 0x33, 0x33, 0x33};
constexpr std::size_t kData = 40;

struct Sent {
    Address destination;
    bool mayBeAccepted;  // addressed to one of the two values the station address takes
};

// Fills parked reads with frames to the given destinations, one indication each, and returns
// which of them filled a read. Enough reads are parked that no accepted frame is dropped.
class Receiver {
public:
    Receiver(Run& run, testbench::VeskClient& client) : run_(run), client_(client) {}

    void Park(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            reads_.push_back(std::make_unique<Parked>());
            run_.CheckEq(client_.ReadAsync(reads_.back()->buffer, reads_.back()->read), STATUS_PENDING,
                         "a read is parked");
        }
    }
    adapters::IndicationId Send(const Address& destination, bool mayBeAccepted, unsigned cpu) {
        const auto id = static_cast<std::uint32_t>(sent_.size());
        sent_.push_back({destination, mayBeAccepted});
        auto indicated = run_.Bench().Adapter().Indicate(Frame(destination, kPeer, id, kData), cpu);
        run_.Check(indicated.ok(), "indicating a frame");
        return indicated.ok() ? indicated.value() : 0;
    }
    // Which frames filled reads, once every indication is delivered; reads still parked stay.
    std::vector<bool> Accepted() {
        run_.Bench().Adapter().WaitAllDelivered();
        std::vector<bool> accepted(sent_.size(), false);
        for (auto& parked : reads_) {
            if (!parked->read.Done() || parked->seen) continue;
            parked->seen = true;
            const client::IoStatus result = parked->read.Result();
            run_.CheckEq(result.status, STATUS_SUCCESS, "a filled read's status");
            const std::uint32_t id = parked->buffer[kHeader];
            if (!run_.Check(id < sent_.size(), "a filled read names a frame that was sent")) continue;
            run_.Check(Inspect(parked->buffer, result.information, sent_[id].destination, kPeer, kData).wellFormed,
                       "a filled read holds its frame");
            run_.Check(!accepted[id], "one frame filled two reads");
            accepted[id] = true;
        }
        return accepted;
    }
    const std::vector<Sent>& Frames() const { return sent_; }

private:
    struct Parked {
        std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kHeader + kData);
        client::Overlapped read;
        bool seen = false;
    };
    Run& run_;
    testbench::VeskClient& client_;
    std::vector<std::unique_ptr<Parked>> reads_;
    std::vector<Sent> sent_;
};

void StationAddress(Run& run) {
    auto client = OpenReceiving(run);
    if (!client) return;
    run.CheckEq(client->SetStationAddress(kOld), STATUS_SUCCESS, "setting the first address");
    Receiver receiver(run, *client);
    receiver.Park(14);

    // Before the flips: the old address alone.
    receiver.Send(kOld, true, 0);
    std::vector<bool> before = receiver.Accepted();
    run.Check(before[0], "a frame to the address in force is accepted");

    // During the flips: frames to both, to the mixtures and to neither, in an order chosen by the run.
    std::vector<Sent> during = {{kOld, true},         {kNew, true},         {kOld, true},         {kNew, true},
                                {kOldThenNew, false}, {kNewThenOld, false}, {kOldThenNew, false},
                                {kNewThenOld, false}, {kNeither, false}};
    // A rotation, not a shuffle: a systematic search tries every choice, and every order would be 9!.
    std::rotate(during.begin(), during.begin() + run.Choose(static_cast<unsigned>(during.size())), during.end());
    const std::size_t firstDuring = receiver.Frames().size();
    {
        Worker flipper("flipper", [&] {
            for (const Address& address : {kNew, kOld, kNew}) {
                run.CheckEq(client->SetStationAddress(address), STATUS_SUCCESS, "changing the address");
            }
        });
        for (std::size_t i = 0; i < during.size(); ++i) {
            receiver.Send(during[i].destination, during[i].mayBeAccepted, static_cast<unsigned>(i % 2));
        }
    }
    const std::vector<bool> accepted = receiver.Accepted();
    for (std::size_t id = firstDuring; id < accepted.size(); ++id) {
        const Sent& frame = receiver.Frames()[id];
        const bool toOld = frame.destination == kOld;
        if (accepted[id]) {
            run.Check(frame.mayBeAccepted, "a frame to a mixture of the two addresses, or to neither, was accepted");
            run.Mark(toOld ? "frame to the old address accepted while flipping" : "frame to the new address accepted while flipping");
        } else if (frame.mayBeAccepted) {
            run.Mark(toOld ? "frame to the old address refused while flipping" : "frame to the new address refused while flipping");
        }
    }

    // After the flips: the new address alone.
    const std::size_t firstAfter = receiver.Frames().size();
    receiver.Send(kNew, true, 0);
    receiver.Send(kOld, false, 1);
    const std::vector<bool> after = receiver.Accepted();
    run.Check(after[firstAfter], "a frame to the address now in force is accepted");
    run.Check(!after[firstAfter + 1], "a frame to the address no longer in force is refused");

    const OPEN_STATISTICS counters = Statistics(*client, run);
    run.CheckEq(counters.FramesIndicated, receiver.Frames().size(), "FramesIndicated");
    run.CheckEq(counters.FramesDropped, 0u, "FramesDropped, with reads enough for every frame");
    const auto filled = static_cast<std::size_t>(std::count(before.begin(), before.end(), true) +
                                                 std::count(accepted.begin(), accepted.end(), true) +
                                                 std::count(after.begin(), after.end(), true));
    run.CheckEq(counters.ReadsCompleted, filled, "ReadsCompleted");
    run.CheckEq(client->Close(), STATUS_SUCCESS, "closing the handle");
}

}  // namespace

Scenario StationAddressScenario() {
    Scenario scenario;
    scenario.name = "station-address";
    scenario.tuning.expectedSteps = 660;
    scenario.marks = {"frame to the old address accepted while flipping", "frame to the new address accepted while flipping",
                      "frame to the old address refused while flipping", "frame to the new address refused while flipping"};
    scenario.body = StationAddress;
    return scenario;
}

}  // namespace vesk::races

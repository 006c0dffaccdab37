#include "device.hpp"

#include <condition_variable>
#include <mutex>

#include "adapters/file/file_adapter.hpp"
#include "adapters/live/live_adapter.hpp"
#include "adapters/tap/tap_adapter.hpp"
#include "adapters/traffic/traffic_adapter.hpp"
#include "nt/host/host_resources.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::tools {
namespace {

std::string Narrow(std::u16string_view text) {
    std::string narrow;
    // Works per UTF-16 unit, so a character outside the basic plane becomes two question marks.
    for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}

DeviceFigures FromHost(const adapters::HostAdapterCounters& counters) {
    // kernelDropped stays zero here; the live device fills it from its capture counters.
    DeviceFigures figures;
    figures.received = counters.framesReceived;
    figures.indicated = counters.framesIndicated;
    figures.refused = counters.framesRefused;
    figures.sendsSucceeded = counters.sendsSucceeded;
    figures.sendsFailed = counters.sendsFailed;
    return figures;
}

// A TAP, live or file adapter.
template <typename AdapterType>
class HostDevice final : public Device {
public:
    explicit HostDevice(std::unique_ptr<AdapterType> adapter) : adapter_(std::move(adapter)) {}
    std::u16string NdisName() const override { return adapter_->Options().adapter.deviceName; }
    MacAddress Station() const override { return adapter_->Options().adapter.stationAddress; }
    std::string Describe() const override {
        std::string text = Narrow(NdisName()) + ", 802.3, station " + FormatMac(Station().data()) +
                           ", largest frame " + std::to_string(LargestFrame());
        if constexpr (std::is_same_v<AdapterType, adapters::TapAdapter>) {
            text += ", on TAP " + adapter_->InterfaceName() + " (Linux side " +
                    FormatMac(adapter_->LinuxAddress().data()) + ")";
        }
        return text;
    }
    unsigned LargestFrame() const override { return static_cast<unsigned>(adapter_->LargestFrame()); }
    void Begin() override {
        if constexpr (std::is_same_v<AdapterType, adapters::FileAdapter>) adapter_->Begin();
    }
    void Grant(unsigned frames) override {
        (void)frames;
        if constexpr (std::is_same_v<AdapterType, adapters::FileAdapter> ||
                      std::is_same_v<AdapterType, adapters::LiveAdapter>) {
            adapter_->Grant();
        }
    }
    std::string Problem() const override { return adapter_->Problem(); }
    DeviceFigures Figures() const override {
        DeviceFigures figures = FromHost(adapter_->Counters());
        if constexpr (std::is_same_v<AdapterType, adapters::LiveAdapter>) {
            figures.kernelDropped = adapter_->CaptureCounters().kernelDropped;
        }
        return figures;
    }

private:
    std::unique_ptr<AdapterType> adapter_;
};

// The simulated traffic, fed by a thread of its own from Begin on, one frame at a time while the
// reads parked can take one (framesWanted; every frame when that is empty). A frame the driver's
// filter refuses fills no read, and the next goes at once.
class SimulatedDevice final : public Device {
public:
    static ndis::Result<std::unique_ptr<Device>> Create(const DeviceChoice& choice, const DeviceSetup& setup) {
        adapters::TrafficAdapterOptions options;
        options.adapter.deviceName = u"\\Device\\vesksim0";
        options.adapter.stationAddress = kAdapterStation;
        options.adapter.permanentAddress = kAdapterStation;
        options.traffic.seed = choice.seed;
        options.traffic.station = kAdapterStation;
        auto adapter = adapters::TrafficAdapter::Create(options);
        if (!adapter) return ndis::Error{"the simulated adapter: " + adapter.message()};
        std::unique_ptr<SimulatedDevice> device(new SimulatedDevice(std::move(adapter).value(), choice.frames,
                                                                     ndis::LargestFrame(options.adapter)));
        device->feeder_ = nt::host::Thread("simulated traffic", [raw = device.get(), setup] { raw->Feed(setup); });
        return std::unique_ptr<Device>(std::move(device));
    }

    ~SimulatedDevice() override {
        {
            // Setting the flag under the lock means the feeder cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard hold(lock_);
            stopping_ = true;
            nt::sched::Wake(changed_);
        }
        // Joined after the lock is released, since the feeder needs that lock to see the flag. A
        // frame already being delivered is finished first. The feeder thread itself must not
        // destroy the device, as it would be joining itself.
        feeder_.Join();
    }

    std::u16string NdisName() const override { return u"\\Device\\vesksim0"; }
    MacAddress Station() const override { return kAdapterStation; }
    std::string Describe() const override {
        return "\\Device\\vesksim0, 802.3, station " + FormatMac(kAdapterStation.data()) + ", largest frame " +
               std::to_string(LargestFrame()) + ", simulated traffic";
    }
    unsigned LargestFrame() const override { return largest_; }
    void Begin() override {
        std::lock_guard hold(lock_);
        begun_ = true;
        nt::sched::Wake(changed_);
    }
    void Grant(unsigned) override {
        std::lock_guard hold(lock_);
        nt::sched::Wake(changed_);
    }
    DeviceFigures Figures() const override {
        std::lock_guard hold(lock_);
        return figures_;
    }

private:
    SimulatedDevice(std::unique_ptr<adapters::TrafficAdapter> adapter, unsigned frames, unsigned largest)
        : adapter_(std::move(adapter)), frames_(frames), largest_(largest) {}

    void Feed(const DeviceSetup& setup) {
        for (unsigned n = 0; n < frames_; ++n) {
            {
                std::unique_lock hold(lock_);
                // ReceiveNext returns once the frame is delivered: none is on its way here, and a
                // read it filled has already left framesWanted.
                nt::sched::Wait(hold, changed_, [&] {
                    return stopping_ || (begun_ && (!setup.framesWanted || setup.framesWanted() > 0));
                });
                if (stopping_) return;
            }
            auto received = adapter_->ReceiveNext(0);
            std::lock_guard hold(lock_);
            ++figures_.received;
            if (!received) {
                ++figures_.refused;
                continue;
            }
            ++figures_.indicated;
        }
        if (setup.inputEnded) setup.inputEnded({});
    }

    std::unique_ptr<adapters::TrafficAdapter> adapter_;
    unsigned frames_;
    unsigned largest_;
    mutable std::mutex lock_;  // guards what follows
    std::condition_variable changed_;
    bool begun_ = false;
    bool stopping_ = false;
    DeviceFigures figures_;
    nt::host::Thread feeder_;
};

}  // namespace

ndis::Result<std::unique_ptr<Device>> OpenDevice(const DeviceChoice& choice, const DeviceSetup& setup) {
    switch (choice.kind) {
        case DeviceChoice::Kind::Simulated: return SimulatedDevice::Create(choice, setup);
        case DeviceChoice::Kind::Interface: {
            adapters::LiveAdapterOptions options;
            options.interfaceName = choice.name;
            options.bufferBytes = choice.bufferBytes;
            options.indicateOutgoing = choice.outgoing;
            options.indicateIncoming = choice.incoming;
            options.inputEnded = setup.inputEnded;
            options.framesWanted = setup.framesWanted;
            auto adapter = adapters::LiveAdapter::Create(options);
            if (!adapter) return ndis::Error{adapter.message()};
            return std::unique_ptr<Device>(new HostDevice<adapters::LiveAdapter>(std::move(adapter).value()));
        }
        case DeviceChoice::Kind::Tap: {
            adapters::TapAdapterOptions options;
            options.interfaceName = choice.name;
            if (choice.tapStation) options.stationAddress = *choice.tapStation;
            options.inputEnded = setup.inputEnded;
            auto adapter = adapters::TapAdapter::Create(options);
            if (!adapter) return ndis::Error{adapter.message()};
            return std::unique_ptr<Device>(new HostDevice<adapters::TapAdapter>(std::move(adapter).value()));
        }
        case DeviceChoice::Kind::File: {
            adapters::FileAdapterOptions options;
            options.path = choice.name;
            options.pace = choice.flatOut ? adapters::FilePace::FlatOut : adapters::FilePace::Recorded;
            if (choice.flatOut) options.framesWanted = setup.framesWanted;
            options.speed = choice.speed;
            options.longestFrame = setup.longestFrame;
            options.inputEnded = setup.inputEnded;
            options.recordSkipped = setup.recordSkipped;
            options.frameIndicating = setup.fileFrameIndicating;
            auto adapter = adapters::FileAdapter::Create(options);
            if (!adapter) return ndis::Error{adapter.message()};
            return std::unique_ptr<Device>(new HostDevice<adapters::FileAdapter>(std::move(adapter).value()));
        }
    }
    return ndis::Error{"no such device kind"};
}

}  // namespace vesk::tools

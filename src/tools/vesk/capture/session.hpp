// A machine with the driver loaded and one handle bound to a device's adapter, for the
// subcommands. Finish ends it in order: handle closed (parked reads flushed), driver unloaded,
// device removed, machine torn down (the teardown checks run: a leak stops with the verifier's
// report).
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "client/client.hpp"
#include "device.hpp"
#include "ndis/result.hpp"
#include "nt/core/machine.hpp"
#include "testbench/driver_image.hpp"
#include "vesxuser.h"

namespace vesk::tools {

struct SessionProblem {
    int exitStatus;  // 1: the device given cannot be used, or the stand-in refused something
    std::string message;
};

class Session {
public:
    using DeviceMaker = std::function<ndis::Result<std::unique_ptr<Device>>()>;
    // Builds the machine, opens the device, loads the driver and opens a handle on it.
    // `driverImage`: the built vesk.sys to run instead of the linked driver, or empty.
    static std::unique_ptr<Session> Start(unsigned processors, const std::string& driverImage,
                                          const DeviceMaker& makeDevice, SessionProblem& problem);
    ~Session();

    client::Handle Handle() const noexcept { return handle_; }
    Device& TheDevice() noexcept { return *device_; }
    // Prints which driver runs to `err` when it is an image: its path and where it is mapped.
    void DescribeDriver(std::ostream& err) const;

    // Sets the binding's packet filter, the station address and the accept-all switch; prints
    // what was set with each status to `err`. False when any was refused.
    bool Configure(std::uint32_t packetFilter, const MacAddress& station, bool acceptAll, std::ostream& err);
    // The handle's counters; zeros when the request fails.
    OPEN_STATISTICS Statistics() const;
    // Closes the handle and tears everything down; returns false (with the reason in `err`) when
    // the driver did not unload.
    bool Finish(std::ostream& err);

private:
    Session() = default;
    std::string imagePath_;
    std::unique_ptr<testbench::DriverImage> image_;  // the driver's image, if it runs from one; outlives machine_
    std::unique_ptr<nt::Machine> machine_;
    std::unique_ptr<Device> device_;
    PDRIVER_OBJECT driver_ = nullptr;
    client::Handle handle_{};
};

}  // namespace vesk::tools

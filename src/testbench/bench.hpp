// A machine with the driver on it, for scenario tests, tools and benchmarks: it builds the machine
// (processors, version), writes the driver's registry key, loads the driver, and hands out scripted
// adapters and clients. Destroying it unloads the driver, removes the adapters and tears the
// machine down, which runs every teardown check (nothing may be left).
#pragma once

#include <ndis.h>
#include <ntddk.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/scripted/scripted_adapter.hpp"
#include "client/client.hpp"
#include "nt/core/machine.hpp"
#include "nt/io/registry.hpp"
#include "nt/io/requests.hpp"
#include "testbench/dispatch_watch.hpp"
#include "testbench/driver_facts.hpp"
#include "testbench/driver_image.hpp"
#include "testbench/vesk_client.hpp"

namespace vesk::testbench {

inline constexpr std::u16string_view kDeviceName = u"\\Device\\vesk";
inline constexpr std::u16string_view kServiceKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vesk";
inline constexpr std::u16string_view kNicBinding = u"NIC Binding";

struct BenchOptions {
    nt::MachineOptions machine;  // processors and the version the machine reports
    // The text of "NIC Binding", stored as REG_SZ with its terminator; empty: no value at all.
    std::optional<std::u16string> nicBinding{u"vesk0"};
    // An adapter of this name (without "\Device\") is added before the driver loads; empty: none.
    std::optional<std::u16string> adapter{u"vesk0"};
    bool loadDriver = true;  // load the driver when the bench is built
    // The built driver (vesk.sys) to run instead of the linked one: its path. Empty: the path in
    // VESK_DRIVER_IMAGE when that is set, else the linked driver. A run from an image has special
    // pool on (no sanitizer sees the image's code) and needs the 32-bit build.
    std::string driverImage;
};

// What exists on the machine now: handles, file objects, IRPs, devices, loaded drivers, MDLs.
using Census = nt::io::Census;
Census Outstanding();
// Waits until the closes the I/O manager has handed to its close worker are done.
void WaitForCloses();
// The names of the devices a driver has made, in the order it made them.
std::vector<std::u16string> DeviceNames(PDRIVER_OBJECT driver);
// How many driver spin locks the calling thread holds now (the cancel spin lock not counted): for
// a scenario that checks a state only while nobody is inside a locked step.
std::size_t DriverSpinLocksHeld() noexcept;

class Bench {
public:
    explicit Bench(const BenchOptions& options = {});
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // DriverEntry's status; the driver is loaded only when it succeeded.
    NTSTATUS Load();
    // STATUS_SUCCESS once unloaded; the loader's refusal (a handle still open) otherwise.
    NTSTATUS Unload();
    bool Loaded() const noexcept { return driver_ != nullptr; }
    PDRIVER_OBJECT Driver() const noexcept { return driver_; }
    // Where the image the driver runs from lies while it is loaded; nullopt for the linked driver.
    std::optional<ImageRange> DriverImageRange() const noexcept;

    // "NIC Binding" as text of a type, with or without its terminator, or as raw bytes.
    void SetNicBinding(std::u16string_view text, ULONG type = REG_SZ,
                       nt::registry::Terminator terminator = nt::registry::Terminator::Included);
    void SetNicBindingBytes(ULONG type, std::span<const std::byte> bytes);
    void RemoveNicBinding();
    // Removes the driver's service key with everything under it (an open then finds no value).
    void RemoveServiceKey();

    // Another driver on the machine, loaded from `entry` with the service key "...\Services\<service>":
    // DriverEntry's status when it fails. Those still loaded are unloaded before the bench goes.
    client::Result<PDRIVER_OBJECT> LoadOtherDriver(PDRIVER_INITIALIZE entry, std::u16string_view service);
    NTSTATUS UnloadOtherDriver(PDRIVER_OBJECT driver);

    // Lets `edit` change the handlers NDIS keeps for the driver's protocol and calls from then on,
    // bindings open or not: for scenarios that stand a handler of their own in front of the
    // driver's. Throws when the protocol is not registered.
    void EditProtocolHandlers(const std::function<void(NDIS_PROTOCOL_CHARACTERISTICS&)>& edit);

    // A scripted adapter registered as "\Device\<name>" (options.deviceName is set from it).
    adapters::ScriptedAdapter& AddAdapter(std::u16string_view name, ndis::AdapterOptions options = {});
    // The adapter added under `name`; the first one when `name` is empty.
    adapters::ScriptedAdapter& Adapter(std::u16string_view name = {});
    // Removes the adapter. On a machine of 5.1 or later the driver's bindings to it are unbound
    // first: their handles stay open, unbound. Returns once every unbind has ended; when the adapter
    // pends operations, call Adapter(name).Deregister() on another thread instead and complete them
    // meanwhile. Below 5.1 a binding still open is a verifier report.
    void RemoveAdapter(std::u16string_view name);

    // Opens "\Device\vesk" as `who`.
    client::Result<client::Handle> OpenHandle(client::Identity who = client::Identity::Administrator);
    // Opens and wraps the handle; fails the calling test when the open fails.
    VeskClient Open(client::Identity who = client::Identity::Administrator);

private:
    struct NamedAdapter {
        std::u16string name;
        std::unique_ptr<adapters::ScriptedAdapter> adapter;
    };

    std::string imagePath_;               // empty: the linked driver
    std::unique_ptr<DriverImage> image_;  // mapped for the load that runs from it; outlives machine_
    std::unique_ptr<nt::Machine> machine_;
    std::vector<NamedAdapter> adapters_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDRIVER_OBJECT> others_;  // loaded by LoadOtherDriver, not yet unloaded
};

}  // namespace vesk::testbench

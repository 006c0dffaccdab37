#include "testbench/bench.hpp"
#include "testbench/driver_record.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "ndis/control.hpp"
#include "nt/core/lock_tracker.hpp"
#include "nt/io/close_worker.hpp"
#include "nt/io/device.hpp"
#include "nt/io/file_object.hpp"
#include "nt/io/handle_table.hpp"
#include "nt/io/loader.hpp"
#include "vesx.h"

namespace vesk::testbench {
namespace {

std::string Narrow(std::u16string_view text) {
    std::string out;
    // A UTF-16 unit of 0x80 or more becomes one '?', so a surrogate pair gives two. That is enough
    // for the error messages that use it.
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

void Require(NTSTATUS status, const char* what) {
    // NT_SUCCESS tests the sign, so informational codes pass too: 0x40000000 goes through, while
    // the warning 0x80000005 throws.
    if (!NT_SUCCESS(status)) {
        char text[160];
        std::snprintf(text, sizeof text, "test bench: %s failed with 0x%08X", what, static_cast<unsigned>(status));
        throw std::runtime_error(text);
    }
}

nt::MachineOptions MachineFor(const BenchOptions& options, const std::string& imagePath) {
    nt::MachineOptions machine = options.machine;
    if (!imagePath.empty()) machine.specialPool = true;
    return machine;
}

}  // namespace

POPEN_CONTEXT ContextOf(client::Handle handle) {
    nt::io::FileRecord* file = nt::io::ReferenceByHandle(handle.value);
    if (file == nullptr) throw std::runtime_error("test bench: ContextOf: not a handle");
    // The pointer is read while the reference is held, and stays good only as long as the handle
    // or another reference keeps the file object.
    auto* open = static_cast<POPEN_CONTEXT>(file->object.FsContext);
    nt::io::DereferenceFile(*file);  // the handle keeps the file object
    return open;
}

Census Outstanding() { return nt::io::Outstanding(); }

void WaitForCloses() { nt::io::WaitForCloses(); }

std::vector<std::u16string> DeviceNames(PDRIVER_OBJECT driver) { return nt::io::DeviceNames(driver); }

std::size_t DriverSpinLocksHeld() noexcept { return nt::locks::HeldDriverLocks(); }

Bench::Bench(const BenchOptions& options)
    : imagePath_(DriverImagePath(options.driverImage)),
      machine_(std::make_unique<nt::Machine>(MachineFor(options, imagePath_))) {
    Require(nt::registry::CreateKey(kServiceKey), "creating the service key");
    if (options.nicBinding) SetNicBinding(*options.nicBinding);
    if (options.adapter) AddAdapter(*options.adapter);
    if (options.loadDriver) Load();
}

Bench::~Bench() {
    while (!others_.empty()) {
        if (const NTSTATUS status = UnloadOtherDriver(others_.back()); !NT_SUCCESS(status)) {
            std::fprintf(stderr, "test bench: another driver could not be unloaded (0x%08X)\n",
                         static_cast<unsigned>(status));
            others_.pop_back();
        }
    }
    if (driver_ != nullptr) {
        NTSTATUS status = Unload();
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "test bench: the driver could not be unloaded (0x%08X): a handle is still open\n",
                         static_cast<unsigned>(status));
        }
    }
    adapters_.clear();
    machine_.reset();  // runs the teardown checks
    // A driver that could not be unloaded is still the machine's until here: its image goes last.
    image_.reset();
}

NTSTATUS Bench::Load() {
    if (driver_ != nullptr) return STATUS_SUCCESS;
    nt::io::DriverLoadOptions load;
    load.entry = DriverEntry;
    if (!imagePath_.empty()) {
        // Each load runs a fresh mapping, as NT maps the file again: the image's data starts as
        // the file has it.
        image_ = DriverImage::Map(imagePath_);
        load.entry = image_->Entry();
    }
    load.serviceKey = std::u16string(kServiceKey);
    auto loaded = nt::io::LoadDriver(load);
    if (loaded.Ok()) {
        driver_ = loaded.Value();
    } else {
        image_.reset();  // a failed DriverEntry left nothing of the driver behind
    }
    return loaded.Status();
}

NTSTATUS Bench::Unload() {
    if (driver_ == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = nt::io::UnloadDriver(driver_);
    if (NT_SUCCESS(status)) {
        driver_ = nullptr;
        image_.reset();  // the unload has returned: nothing may call into the image from here
    }
    return status;
}

std::optional<ImageRange> Bench::DriverImageRange() const noexcept {
    if (image_ == nullptr) return std::nullopt;
    return image_->Range();
}

void Bench::SetNicBinding(std::u16string_view text, ULONG type, nt::registry::Terminator terminator) {
    Require(nt::registry::SetText(kServiceKey, kNicBinding, type, text, terminator), "setting NIC Binding");
}

void Bench::SetNicBindingBytes(ULONG type, std::span<const std::byte> bytes) {
    Require(nt::registry::SetValue(kServiceKey, kNicBinding, type, bytes), "setting NIC Binding");
}

// The status is dropped, so removing a value that is not there is no error; removing the service
// key below does throw on failure.
void Bench::RemoveNicBinding() { (void)nt::registry::DeleteValue(kServiceKey, kNicBinding); }

void Bench::RemoveServiceKey() { Require(nt::registry::DeleteKey(kServiceKey), "removing the service key"); }

client::Result<PDRIVER_OBJECT> Bench::LoadOtherDriver(PDRIVER_INITIALIZE entry, std::u16string_view service) {
    nt::io::DriverLoadOptions load;
    load.entry = entry;
    load.serviceKey = std::u16string(nt::registry::kServicesKey) + u"\\" + std::u16string(service);
    auto loaded = nt::io::LoadDriver(load);
    // Only a driver that loaded is recorded, which is what lets UnloadOtherDriver and the
    // destructor find it.
    if (loaded.Ok()) others_.push_back(loaded.Value());
    return loaded;
}

NTSTATUS Bench::UnloadOtherDriver(PDRIVER_OBJECT driver) {
    const auto other = std::find(others_.begin(), others_.end(), driver);
    // Refuses a driver that LoadOtherDriver did not load or that is already unloaded, before the
    // loader sees the pointer. The bench's own driver is refused too, as it is kept in driver_.
    if (other == others_.end()) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = nt::io::UnloadDriver(driver);
    if (NT_SUCCESS(status)) others_.erase(other);
    return status;
}

void Bench::EditProtocolHandlers(const std::function<void(NDIS_PROTOCOL_CHARACTERISTICS&)>& edit) {
    if (!ndis::EditProtocolHandlers(driver::kProtocolName, edit)) {
        throw std::runtime_error("test bench: the driver's protocol " + Narrow(driver::kProtocolName) +
                                 " is not registered");
    }
}

adapters::ScriptedAdapter& Bench::AddAdapter(std::u16string_view name, ndis::AdapterOptions options) {
    // Replaces any deviceName the caller set: the name "vesk0" gives "\Device\vesk0", while
    // adapters_ keeps the short form for lookups.
    options.deviceName = u"\\Device\\" + std::u16string(name);
    adapters::ScriptedAdapterOptions scripted;
    scripted.adapter = std::move(options);
    auto created = adapters::ScriptedAdapter::Create(scripted);
    if (!created) throw std::runtime_error("test bench: adding adapter " + Narrow(name) + ": " + created.message());
    adapters_.push_back({std::u16string(name), std::move(created).value()});
    // The reference is to the adapter object itself, which the vector owns by pointer, so adding
    // more adapters does not invalidate it. Removing this one does.
    return *adapters_.back().adapter;
}

adapters::ScriptedAdapter& Bench::Adapter(std::u16string_view name) {
    for (auto& named : adapters_) {
        if (name.empty() || named.name == name) return *named.adapter;
    }
    throw std::runtime_error("test bench: no adapter " + Narrow(name));
}

void Bench::RemoveAdapter(std::u16string_view name) {
    // Deregister runs while the entry is still in adapters_, and the adapter is destroyed only
    // afterwards. An unknown name does nothing, and an empty one does not mean the first adapter
    // as it does in Adapter().
    for (auto& named : adapters_) {
        if (named.name == name) named.adapter->Deregister();
    }
    std::erase_if(adapters_, [&](const NamedAdapter& named) { return named.name == name; });
}

client::Result<client::Handle> Bench::OpenHandle(client::Identity who) {
    return client::CreateFile(kDeviceName, who);
}

VeskClient Bench::Open(client::Identity who) {
    auto opened = OpenHandle(who);
    // Throws on a refused open; a test that expects the refusal uses OpenHandle and reads the
    // status from its result.
    Require(opened.Status(), "opening \\Device\\vesk");
    return VeskClient(opened.Value());
}

}  // namespace vesk::testbench

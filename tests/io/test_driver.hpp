// A tiny driver for the I/O manager's tests: each test says what its dispatch routines do (small
// lambdas), and the driver creates its devices as the test describes. Majors without a routine
// keep the I/O manager's default entry. Helpers park, complete and wait without sleeping.
#pragma once

#include <ntddk.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::iotest {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

inline constexpr std::u16string_view kDevicePath = u"\\Device\\iotest";

struct DeviceSetup {
    std::u16string name{kDevicePath};
    const char16_t* sddl = nullptr;  // IoCreateDeviceSecure with this rule when set
    ULONG flags = DO_DIRECT_IO;      // added by DriverEntry after the device is made
    ULONG characteristics = 0;       // IoCreateDevice's DeviceCharacteristics
    ULONG extensionSize = 64;
    bool exclusive = false;
};

struct DriverSetup {
    std::vector<DeviceSetup> devices{DeviceSetup{}};
    std::array<Dispatch, IRP_MJ_MAXIMUM_FUNCTION + 1> dispatch{};
    bool deleteDevicesOnUnload = true;
    // The status DriverEntry returns once it has made the devices.
    NTSTATUS entryStatus = STATUS_SUCCESS;
};

// Every call the driver's routines saw, in order: "create", "read", "cleanup", "close", "unload".
class Journal {
public:
    void Add(std::string entry);
    std::vector<std::string> Entries() const;
    std::size_t Count(std::string_view entry) const;
    // Blocks until `entry` has been seen `times` times.
    void WaitFor(std::string_view entry, std::size_t times = 1);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// A driver with create, cleanup and close completing with STATUS_SUCCESS; tests change the rest.
DriverSetup BasicDriver();

// Loads the setup's driver; unloads it when it goes (its handles must be closed by then).
class TestDriver {
public:
    explicit TestDriver(DriverSetup setup);
    ~TestDriver();
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    NTSTATUS LoadStatus() const { return loadStatus_; }
    PDRIVER_OBJECT Object() const { return object_; }
    PDEVICE_OBJECT Device(std::size_t index = 0) const { return devices_.at(index); }
    // The registry path DriverEntry was given.
    std::u16string RegistryPath() const { return registryPath_; }
    Journal& Calls() { return journal_; }
    NTSTATUS Unload();

private:
    friend struct Routes;
    DriverSetup setup_;
    Journal journal_;
    NTSTATUS loadStatus_ = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT object_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
    std::u16string registryPath_;
};

// Completes with `status` and `information`; returns `status`.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
Dispatch CompleteWith(NTSTATUS status, ULONG_PTR information = 0);
// Completes on processor `cpu` at DISPATCH_LEVEL; returns at once.
void CompleteOnProcessor(PIRP irp, NTSTATUS status, ULONG_PTR information = 0, unsigned cpu = 0);

// IRPs a dispatch routine parked (marked pending), for the test to finish.
class Parking {
public:
    // A routine that parks its IRP and returns STATUS_PENDING.
    Dispatch Park();
    void Add(PIRP irp);
    // Waits for the next parked IRP and takes it.
    PIRP Take();
    std::size_t Count() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<PIRP> irps_;
};

// A one-shot signal between threads.
class Signal {
public:
    void Set();
    void Wait();
    bool IsSet() const;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A client thread (started with the scheduler), joined when it goes.
class ClientThread {
public:
    explicit ClientThread(std::function<void()> body);
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;
    void Join();

private:
    std::thread thread_;
};

}  // namespace vesk::iotest

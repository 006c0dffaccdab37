#include "io/test_driver.hpp"

#include <algorithm>
#include <utility>

#include "nt/core/processors.hpp"
#include "nt/io/loader.hpp"
#include "nt/sched/sched.hpp"

namespace vesk::iotest {
namespace {

// Has to be set before the driver is loaded and stay set until it is unloaded, since Entry,
// Dispatch and Unload all read it.
TestDriver* g_current = nullptr;  // the one loaded test driver

const char* EntryName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "create";
        case IRP_MJ_CLOSE:
            return "close";
        case IRP_MJ_READ:
            return "read";
        case IRP_MJ_WRITE:
            return "write";
        case IRP_MJ_DEVICE_CONTROL:
            return "control";
        case IRP_MJ_CLEANUP:
            return "cleanup";
        default:
            return "other";
    }
}

// Allocated for one completion and deleted by its own DPC routine. The cast back from the Dpc
// works only while dpc sits at offset zero.
struct DeferredCompletion {
    nt::Dpc dpc;  // first: the routine gets it back
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
};

}  // namespace

struct Routes {
    template <UCHAR Major>
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        // Written before the routine runs, so a test woken by this entry may find the routine
        // still at work.
        g_current->journal_.Add(EntryName(Major));
        return g_current->setup_.dispatch[Major](device, irp);
    }

    template <std::size_t... Majors>
    static void Install(PDRIVER_OBJECT driver, const DriverSetup& setup, std::index_sequence<Majors...>) {
        ((setup.dispatch[Majors] ? (void)(driver->MajorFunction[Majors] = &Dispatch<Majors>) : (void)0), ...);
    }

    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
        TestDriver& self = *g_current;
        self.registryPath_.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
        Install(driver, self.setup_, std::make_index_sequence<IRP_MJ_MAXIMUM_FUNCTION + 1>{});
        driver->DriverUnload = &Unload;
        for (const DeviceSetup& setup : self.setup_.devices) {
            UNICODE_STRING name{static_cast<USHORT>(setup.name.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(setup.name.size() * sizeof(WCHAR)),
                                const_cast<PWSTR>(setup.name.data())};
            PDEVICE_OBJECT device = nullptr;
            NTSTATUS status;
            if (setup.sddl != nullptr) {
                UNICODE_STRING sddl;
                RtlInitUnicodeString(&sddl, setup.sddl);
                status =
                    IoCreateDeviceSecure(driver, setup.extensionSize, &name, FILE_DEVICE_UNKNOWN,
                                         setup.characteristics, setup.exclusive, &sddl, nullptr, &device);
            } else {
                status = IoCreateDevice(driver, setup.extensionSize, &name, FILE_DEVICE_UNKNOWN,
                                        setup.characteristics, setup.exclusive, &device);
            }
            if (!NT_SUCCESS(status)) return status;
            device->Flags |= setup.flags;
            self.devices_.push_back(device);
        }
        return self.setup_.entryStatus;
    }

    static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
        g_current->journal_.Add("unload");
        // IoDeleteDevice unlinks the device from the driver's list, so the head moves on until it
        // is null.
        if (!g_current->setup_.deleteDevicesOnUnload) return;
        while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
    }
};

void Journal::Add(std::string entry) {
    std::lock_guard hold(lock_);
    entries_.push_back(std::move(entry));
    nt::sched::Wake(changed_);
}

std::vector<std::string> Journal::Entries() const {
    std::lock_guard hold(lock_);
    return entries_;
}

std::size_t Journal::Count(std::string_view entry) const {
    std::lock_guard hold(lock_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

// Counts from the start of the journal, so entries added before the call are included and the wait
// may return at once.
void Journal::WaitFor(std::string_view entry, std::size_t times) {
    std::unique_lock hold(lock_);
    nt::sched::Wait(hold, changed_, [&] {
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
    });
}

DriverSetup BasicDriver() {
    DriverSetup setup;
    setup.dispatch[IRP_MJ_CREATE] = CompleteWith(STATUS_SUCCESS);
    setup.dispatch[IRP_MJ_CLEANUP] = CompleteWith(STATUS_SUCCESS);
    setup.dispatch[IRP_MJ_CLOSE] = CompleteWith(STATUS_SUCCESS);
    return setup;
}

TestDriver::TestDriver(DriverSetup setup) : setup_(std::move(setup)) {
    g_current = this;
    // Entry runs inside this call and uses the members, so they are all built by now. If loading
    // fails, object_ stays null and the destructor has nothing to unload.
    const auto loaded = nt::io::LoadDriver({.entry = &Routes::Entry});
    loadStatus_ = loaded.Status();
    if (loaded.Ok()) object_ = loaded.Value();
}

TestDriver::~TestDriver() {
    if (object_ != nullptr) (void)Unload();
    g_current = nullptr;
}

NTSTATUS TestDriver::Unload() {
    const NTSTATUS status = nt::io::UnloadDriver(object_);
    // Kept when unloading fails, so the destructor tries again.
    if (NT_SUCCESS(status)) object_ = nullptr;
    return status;
}

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The IRP may be gone after this call, so the return value comes from the parameter and not
    // from the IRP.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

Dispatch CompleteWith(NTSTATUS status, ULONG_PTR information) {
    return [=](PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, status, information); };
}

void CompleteOnProcessor(PIRP irp, NTSTATUS status, ULONG_PTR information, unsigned cpu) {
    auto* deferred = new DeferredCompletion{{}, irp, status, information};
    deferred->dpc.routine = [](nt::Dpc& dpc) {
        auto* self = reinterpret_cast<DeferredCompletion*>(&dpc);
        CompleteIrp(self->irp, self->status, self->information);
        delete self;
    };
    nt::processors::Queue(cpu, deferred->dpc);
}

Dispatch Parking::Park() {
    return [this](PDEVICE_OBJECT, PIRP irp) {
        // Marked before it is queued: once Add has run, another thread may take and complete the
        // IRP. The routine captures this Parking, which must outlive the driver's use of it.
        IoMarkIrpPending(irp);
        Add(irp);
        return STATUS_PENDING;
    };
}

void Parking::Add(PIRP irp) {
    std::lock_guard hold(lock_);
    irps_.push_back(irp);
    nt::sched::Wake(changed_);
}

PIRP Parking::Take() {
    std::unique_lock hold(lock_);
    nt::sched::Wait(hold, changed_, [&] { return !irps_.empty(); });
    // Taken from the front while Add appends at the back, so IRPs come out in the order they were
    // parked.
    PIRP irp = irps_.front();
    irps_.pop_front();
    return irp;
}

std::size_t Parking::Count() const {
    std::lock_guard hold(lock_);
    return irps_.size();
}

void Signal::Set() {
    std::lock_guard hold(lock_);
    set_ = true;
    nt::sched::Wake(changed_);
}

void Signal::Wait() {
    std::unique_lock hold(lock_);
    // Nothing clears set_, so a Set that comes before the Wait is not lost and later waits return
    // at once.
    nt::sched::Wait(hold, changed_, [&] { return set_; });
}

bool Signal::IsSet() const {
    std::lock_guard hold(lock_);
    return set_;
}

ClientThread::ClientThread(std::function<void()> body)
    : thread_(nt::sched::Spawn("io-test-client", std::move(body))) {}

ClientThread::~ClientThread() { Join(); }

void ClientThread::Join() {
    // The check lets a test join early and the destructor join again without harm.
    if (thread_.joinable()) nt::sched::Join(thread_);
}

}  // namespace vesk::iotest

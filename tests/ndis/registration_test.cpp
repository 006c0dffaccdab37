// Protocol registration: the version and length rules, the required handlers, reading only the
// declared version's fields, injected failures, bind calls by machine version, deregistration
// and what teardown reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ndis.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "ndis/control.hpp"
#include "nt/core/verifier.hpp"
#include "test_protocol.hpp"

namespace vesk::ndis::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Status starts as pending, so a call that never stored a result would not pass for success. The
// length is a separate argument because tests state lengths that differ from the record's real
// size.
NDIS_STATUS Register(NDIS_PROTOCOL_CHARACTERISTICS* record, UINT length, NDIS_HANDLE* handle) {
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    NdisRegisterProtocol(&status, handle, record, length);
    return status;
}

// Checks the status itself, so callers need no check of their own. A failure is recorded but does
// not stop the calling test.
void Deregister(NDIS_HANDLE handle) {
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    NdisDeregisterProtocol(&status, handle);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
}

// Takes a device name so that a test can hold several adapters and tell them apart. When creation
// fails the test is marked failed and null is returned.
std::unique_ptr<adapters::ScriptedAdapter> MakeAdapter(std::u16string name) {
    adapters::ScriptedAdapterOptions options = DefaultAdapterOptions();
    options.adapter.deviceName = std::move(name);
    auto adapter = adapters::ScriptedAdapter::Create(options);
    EXPECT_TRUE(adapter.ok()) << adapter.message();
    return adapter.ok() ? std::move(adapter).value() : nullptr;
}

// The record behind the pointer is full-sized in every row; just the stated length varies. The
// unknown versions get the 5.0 length, so a short buffer cannot be the reason for their refusal.
TEST(Registration, VersionAndLengthDecideTheStatus) {
    nt::Machine machine({});
    constexpr UINT k30 = NDIS30_PROTOCOL_CHARACTERISTICS_LENGTH;
    constexpr UINT k40 = NDIS40_PROTOCOL_CHARACTERISTICS_LENGTH;
    constexpr UINT k50 = NDIS50_PROTOCOL_CHARACTERISTICS_LENGTH;
    // Versions 3.0, 4.0, 5.0 and 5.1 are known; each needs its own record length or more.
    struct Row {
        const char* name;
        UCHAR major, minor;
        // A longer buffer than the version needs is accepted, as 4.0 with k50 shows. A length of 1
        // cannot hold the version, so that row expects the characteristics error and not the
        // version error.
        UINT length;
        NDIS_STATUS expected;
    } rows[] = {
        {"3.0 at its length", 3, 0, k30, NDIS_STATUS_SUCCESS},
        {"3.0 a byte short", 3, 0, k30 - 1, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"4.0 at its length", 4, 0, k40, NDIS_STATUS_SUCCESS},
        {"4.0 with only the 3.0 length", 4, 0, k30, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"4.0 in a 5.0-sized buffer", 4, 0, k50, NDIS_STATUS_SUCCESS},
        {"5.0 at its length", 5, 0, k50, NDIS_STATUS_SUCCESS},
        {"5.0 with only the 4.0 length", 5, 0, k40, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"5.1 at the 5.0 length", 5, 1, k50, NDIS_STATUS_SUCCESS},
        {"5.1 a byte short", 5, 1, k50 - 1, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"2.0 is unknown", 2, 0, k50, NDIS_STATUS_BAD_VERSION},
        {"3.1 is unknown", 3, 1, k50, NDIS_STATUS_BAD_VERSION},
        {"4.1 is unknown", 4, 1, k50, NDIS_STATUS_BAD_VERSION},
        {"5.2 is unknown", 5, 2, k50, NDIS_STATUS_BAD_VERSION},
        {"6.0 is unknown", 6, 0, k50, NDIS_STATUS_BAD_VERSION},
        {"a length too short to hold the version", 4, 0, 1, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics(row.major, row.minor);
        NDIS_HANDLE handle = nullptr;
        EXPECT_EQ(Register(&record, row.length, &handle), row.expected);
        if (row.expected == NDIS_STATUS_SUCCESS) {
            EXPECT_NE(handle, nullptr);
            // Each success is undone at once; otherwise the check for 0 registered protocols in a
            // later refused row would count it.
            Deregister(handle);
        } else {
            EXPECT_EQ(RegisteredProtocols(), 0u);
        }
    }
}

// Every row starts from a valid 4.0 record and makes one edit, so the expected status can be
// traced to that edit.
TEST(Registration, RefusesARecordWithoutARequiredHandlerOrAName) {
    nt::Machine machine({});
    using Edit = void (*)(NDIS_PROTOCOL_CHARACTERISTICS&);
    // Static, so the lambdas can use it without capturing it; a lambda with a capture would not
    // convert to the plain function pointer Edit. With its terminator the array holds four 2-byte
    // characters, 8 bytes.
    static WCHAR odd[] = u"Odd";
    struct Row {
        const char* name;
        Edit edit;
        NDIS_STATUS expected;
    } rows[] = {
        {"no OpenAdapterCompleteHandler", [](auto& c) { c.OpenAdapterCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no CloseAdapterCompleteHandler", [](auto& c) { c.CloseAdapterCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no SendCompleteHandler", [](auto& c) { c.SendCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no TransferDataCompleteHandler", [](auto& c) { c.TransferDataCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no ResetCompleteHandler", [](auto& c) { c.ResetCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no RequestCompleteHandler", [](auto& c) { c.RequestCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no ReceiveHandler", [](auto& c) { c.ReceiveHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no ReceiveCompleteHandler", [](auto& c) { c.ReceiveCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no StatusHandler", [](auto& c) { c.StatusHandler = nullptr; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"no StatusCompleteHandler", [](auto& c) { c.StatusCompleteHandler = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"a name without a buffer", [](auto& c) { c.Name.Buffer = nullptr; },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"an empty name", [](auto& c) { c.Name.Length = 0; }, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"a name of an odd byte count",
         [](auto& c) {
             // The three values are the length in bytes, the maximum length in bytes and the
             // buffer. Three bytes make one and a half characters, while 8 is the array's true
             // size, so the odd length is the sole defect.
             c.Name = {3, 8, odd};
         },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        {"a name longer than its maximum",
         [](auto& c) {
             // Six bytes is the right length for the three characters, but the stated maximum of 4
             // is smaller, which makes the record inconsistent.
             c.Name = {6, 4, odd};
         },
         NDIS_STATUS_BAD_CHARACTERISTICS},
        // The 4.0 handlers are all optional.
        {"no 4.0 handlers at all",
         [](auto& c) {
             c.ReceivePacketHandler = nullptr;
             c.BindAdapterHandler = nullptr;
             c.UnbindAdapterHandler = nullptr;
             c.PnPEventHandler = nullptr;
             c.UnloadHandler = nullptr;
         },
         NDIS_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built afresh for each row, since the edit changes it in place and would otherwise spoil
        // the rows that follow.
        NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics(4, 0);
        row.edit(record);
        NDIS_HANDLE handle = nullptr;
        EXPECT_EQ(Register(&record, sizeof record, &handle), row.expected);
        if (row.expected == NDIS_STATUS_SUCCESS) {
            Deregister(handle);
        }
    }
}

TEST(Registration, ReadsNothingBeyondTheDeclaredVersionsFields) {
    nt::Machine machine({});
    // The record ends where an inaccessible page begins, so reading one byte past the declared
    // version's fields faults, although the caller says the buffer is 5.0-sized.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Two adjoining pages are mapped and the second is then made inaccessible, which fixes exactly
    // where readable memory ends.
    auto* mapping = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping, MAP_FAILED);
    ASSERT_EQ(mprotect(mapping + page, page, PROT_NONE), 0);
    struct Row {
        const char* name;
        UCHAR major;
        UINT fields;
    } rows[] = {
        {"a 3.0 record", 3, NDIS30_PROTOCOL_CHARACTERISTICS_LENGTH},
        {"a 4.0 record", 4, NDIS40_PROTOCOL_CHARACTERISTICS_LENGTH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built in ordinary memory first, because a whole structure would not fit in front of the
        // closed page.
        NDIS_PROTOCOL_CHARACTERISTICS full = TestCharacteristics(row.major, 0);
        // Places the last declared byte on the last readable one. With 4096-byte pages, a record
        // of n bytes starts at offset 4096 - n and ends at offset 4095.
        auto* record = reinterpret_cast<NDIS_PROTOCOL_CHARACTERISTICS*>(mapping + page - row.fields);
        // Copies just the declared fields; copying the whole structure would fault here in the
        // test, before registration was tried.
        std::memcpy(static_cast<void*>(record), &full, row.fields);
        NDIS_HANDLE handle = nullptr;
        // The stated length is that of the full structure, so the length check passes and the
        // version alone must limit what is read.
        EXPECT_EQ(Register(record, sizeof(NDIS_PROTOCOL_CHARACTERISTICS), &handle), NDIS_STATUS_SUCCESS);
        Deregister(handle);
    }
    munmap(mapping, 2 * page);
}

// The record is valid both times. The first call fails because of the injected status, and the
// second succeeds because that first call used it up.
TEST(Registration, AnInjectedFailureIsReturnedOnceAndRegistersNothing) {
    nt::Machine machine({});
    NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics();
    NDIS_HANDLE handle = nullptr;
    FailNextProtocolRegistration(NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Register(&record, sizeof record, &handle), NDIS_STATUS_RESOURCES);
    // Checked between the two calls, so a protocol half registered by the failed call would be
    // noticed.
    EXPECT_EQ(RegisteredProtocols(), 0u);
    EXPECT_EQ(Register(&record, sizeof record, &handle), NDIS_STATUS_SUCCESS);
    Deregister(handle);
}

TEST(Registration, BindCallsComeOnlyOnVersionFiveOneAndLater) {
    // Each bind call names an adapter: those registered before the protocol when it registers,
    // then each adapter registered after it.
    struct Row {
        const char* name;
        ULONG major, minor;
        // Version 3 on a 5.1 machine separates the two conditions: the machine would make bind
        // calls, but a 3.0 protocol has no handler to receive them.
        UCHAR protocolMajor;
        bool binds;
    } rows[] = {
        {"4.0 machine", 4, 0, 4, false}, {"5.0 machine", 5, 0, 4, false},
        {"5.1 machine", 5, 1, 4, true},  {"5.2 machine", 5, 2, 4, true},
        {"6.0 machine", 6, 0, 4, true},  {"5.1 machine, 3.0 protocol without a bind slot", 5, 1, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new machine for each row, destroyed at the end of that row, so no adapter or protocol
        // is seen by the next version.
        nt::Machine machine({.majorVersion = row.major, .minorVersion = row.minor});
        // The list of bind calls is not tied to one machine, so it is emptied before each row.
        ClearBindCalls();
        // This adapter exists before the protocol registers and the second one comes after, so the
        // two names cover both occasions for a bind call, and their order in the list is checked
        // as well.
        auto first = MakeAdapter(u"\\Device\\First");
        NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics(row.protocolMajor, 0);
        NDIS_HANDLE handle = nullptr;
        ASSERT_EQ(Register(&record, sizeof record, &handle), NDIS_STATUS_SUCCESS);
        auto second = MakeAdapter(u"\\Device\\Second");
        if (row.binds) {
            EXPECT_THAT(BindCalls(), ElementsAre(u"\\Device\\First", u"\\Device\\Second"));
        } else {
            EXPECT_THAT(BindCalls(), IsEmpty());
        }
        // The bind handler stored success and opened nothing.
        EXPECT_EQ(OpenBindings(), 0u);
        // The protocol goes while the machine and both adapters still exist; those are destroyed
        // afterwards, in reverse order of declaration.
        Deregister(handle);
    }
}

// Uses the fixture's registered protocol_, which the test deregisters itself, first too early and
// then properly.
class Deregistration : public NdisTest {};

TEST_F(Deregistration, WithABindingStillOpenIsAViolationAndKeepsTheProtocol) {
    TestBinding binding;
    OpenNow(binding);
    {
        // The capture lasts just for the one call that is expected to report a violation.
        nt::verifier::Capture capture;
        // Starts as success, so the failure checked below must have been stored by the call.
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        NdisDeregisterProtocol(&status, protocol_);
        EXPECT_TRUE(capture.Saw("ndis.deregister-with-open-bindings"));
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    }
    EXPECT_EQ(RegisteredProtocols(), 1u);
    // Closing the binding removes the obstacle: the same handle, still registered after the
    // refused attempt, is now accepted.
    CloseNow(binding);
    Deregister(protocol_);
    // The handle is no longer registered, so the fixture must not keep it.
    protocol_ = nullptr;
    EXPECT_EQ(RegisteredProtocols(), 0u);
}

TEST(Teardown, ReportsProtocolsBindingsAndPacketPoolsLeft) {
    // Declared first and so destroyed last, which keeps it in place for the whole life of the
    // machine.
    nt::verifier::Capture capture;
    // Declared before the machine, so that the adapter outlives it: its port then finds the
    // machine gone and leaves everything alone.
    std::unique_ptr<adapters::ScriptedAdapter> adapter;
    nt::Machine machine({});
    adapter = MakeAdapter(kAdapterName);
    NDIS_PROTOCOL_CHARACTERISTICS record = TestCharacteristics();
    NDIS_HANDLE protocol = nullptr;
    ASSERT_EQ(Register(&record, sizeof record, &protocol), NDIS_STATUS_SUCCESS);
    TestBinding binding;
    NDIS_MEDIUM medium = NdisMedium802_3;
    Name name(kAdapterName);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_STATUS openError = NDIS_STATUS_FAILURE;
    UINT index = 0;
    // The medium is offered as an array of one element, and the binding's own address is passed as
    // its context.
    NdisOpenAdapter(&status, &openError, &binding.handle, &index, &medium, 1, protocol, &binding, name.get(),
                    0, nullptr);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    NDIS_HANDLE pool = nullptr;
    // A pool of 4 packets with 16 reserved bytes each. Neither the pool nor the packet taken from
    // it is released, since they are what the teardown check should find.
    NdisAllocatePacketPool(&status, &pool, 4, 16);
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, pool);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);

    // Called by hand while the protocol, the binding and the pool are all still present, so one
    // call must report all three kinds.
    machine.CheckTeardown();
    EXPECT_TRUE(capture.Saw("teardown.protocols"));
    EXPECT_TRUE(capture.Saw("teardown.bindings"));
    EXPECT_TRUE(capture.Saw("teardown.packet-pools"));
}

}  // namespace
}  // namespace vesk::ndis::testing

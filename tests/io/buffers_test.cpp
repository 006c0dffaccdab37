// How callers' buffers reach the driver: MDLs for direct reads and writes, one system buffer for
// buffered device control, and what comes back.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;

// METHOD_BUFFERED is what selects the copying tested here; a direct method would describe the
// output buffer with an MDL instead.
constexpr ULONG kBufferedCode = CTL_CODE(0x8000, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);

class Buffers : public ::testing::Test {
protected:
    // Each test gets its own machine, which outlives the drivers and handles made in the test's
    // body.
    nt::Machine machine_{nt::MachineOptions{}};
};

// What the handler saw in the latest request. The address and byte count stay empty when there was
// no MDL, and the MDL pointer is kept only to be compared, as the MDL does not outlive its
// request.
struct SeenTransfer {
    PMDL mdl = nullptr;
    PVOID address = nullptr;
    ULONG byteCount = 0;
    ULONG length = 0;
};

TEST_F(Buffers, ReadsAndWritesGetAnMdlOverTheCallersBufferAndNoneWhenEmpty) {
    SeenTransfer seen;
    auto note = [&](PDEVICE_OBJECT, PIRP irp) {
        // Serves writes too, because Read and Write parameters both begin with Length in the stack
        // location.
        seen = {irp->MdlAddress, nullptr, 0, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length};
        if (irp->MdlAddress != nullptr) {
            seen.address = MmGetMdlVirtualAddress(irp->MdlAddress);
            seen.byteCount = MmGetMdlByteCount(irp->MdlAddress);
            // The driver fills the buffer through the MDL.
            std::memset(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), 0x5A, seen.byteCount);
        }
        // Without an MDL the byte count is still 0, so an empty request completes with no bytes.
        return CompleteIrp(irp, STATUS_SUCCESS, seen.byteCount);
    };
    DriverSetup setup = BasicDriver();
    setup.dispatch[IRP_MJ_READ] = note;
    setup.dispatch[IRP_MJ_WRITE] = note;
    TestDriver driver(setup);
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());

    std::array<unsigned char, 5000> buffer{};  // crosses a page
    // Starting 3 bytes in shows that the MDL describes the exact address and not just its page.
    EXPECT_EQ(client::ReadFile(handle.Value(), buffer.data() + 3, 4000).information, 4000u);
    EXPECT_EQ(seen.address, buffer.data() + 3);
    EXPECT_EQ(seen.byteCount, 4000u);
    EXPECT_EQ(seen.length, 4000u);
    // 4000 bytes from index 3 end at 4002, so the untouched zeros at 2 and 4003 show that nothing
    // outside the range was written.
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 0x5A);
    EXPECT_EQ(buffer[4002], 0x5A);
    EXPECT_EQ(buffer[4003], 0);

    EXPECT_EQ(client::WriteFile(handle.Value(), buffer.data(), 60).status, STATUS_SUCCESS);
    EXPECT_EQ(seen.address, buffer.data());
    EXPECT_EQ(seen.length, 60u);

    // A valid pointer with length 0 gets no MDL, and below even a null pointer is accepted with
    // that length.
    EXPECT_EQ(client::ReadFile(handle.Value(), buffer.data(), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(seen.mdl, nullptr);
    EXPECT_EQ(seen.length, 0u);
    EXPECT_EQ(client::WriteFile(handle.Value(), nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(seen.mdl, nullptr);
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
}

TEST_F(Buffers, BufferedControlCopiesTheInputInAndInformationBytesOutUnlessTheStatusIsAnError) {
    // The system buffer is as large as the larger length (the driver writes all of it: an
    // undersized buffer stops the run under AddressSanitizer), holds the input on arrival, and
    // on completion the first Information bytes go back, unless the status has severity 3.
    struct Row {
        const char* name;
        ULONG inputLength;
        ULONG outputLength;
        NTSTATUS status;
        ULONG_PTR information;
        std::size_t expectCopiedBack;
    };
    // In the third row the system buffer has 12 bytes and the driver reports 5, so output bytes 0
    // to 4 become 0xB0 and the others stay 0. The top two bits of a status are its severity:
    // 0x80000005 has 2, a warning, and still copies, while STATUS_UNSUCCESSFUL has 3 and does not.
    const Row rows[] = {
        {"no buffers at all", 0, 0, STATUS_SUCCESS, 0, 0},
        {"input only", 6, 0, STATUS_SUCCESS, 0, 0},
        {"output larger than input", 2, 12, STATUS_SUCCESS, 5, 5},
        {"input larger than output", 12, 4, STATUS_SUCCESS, 4, 4},
        {"a warning still copies", 4, 8, static_cast<NTSTATUS>(0x80000005), 8, 8},
        {"an error copies nothing", 4, 8, STATUS_UNSUCCESSFUL, 8, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as a value that is not null, so that the row without buffers passes only if the
        // handler ran and really found null.
        PVOID systemBuffer = reinterpret_cast<PVOID>(1);
        std::vector<unsigned char> arrived;
        DriverSetup setup = BasicDriver();
        setup.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
            const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
            EXPECT_EQ(parameters.IoControlCode, kBufferedCode);
            EXPECT_EQ(parameters.InputBufferLength, row.inputLength);
            EXPECT_EQ(parameters.OutputBufferLength, row.outputLength);
            systemBuffer = irp->AssociatedIrp.SystemBuffer;
            auto* bytes = static_cast<unsigned char*>(systemBuffer);
            if (bytes != nullptr) {
                // The input has to be saved before the next line overwrites it, as input and
                // output share this one buffer.
                arrived.assign(bytes, bytes + row.inputLength);
                std::memset(bytes, 0xB0, std::max(row.inputLength, row.outputLength));
            }
            return CompleteIrp(irp, row.status, row.information);
        };
        TestDriver driver(setup);
        const auto handle = client::CreateFile(kDevicePath, Identity::User);
        ASSERT_TRUE(handle.Ok());

        std::array<unsigned char, 16> input;
        // The values 1 to 16 are distinct and never 0, so missing or misplaced input shows.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i + 1);
        std::array<unsigned char, 16> output{};
        const client::IoStatus result = client::DeviceIoControl(
            handle.Value(), kBufferedCode, input.data(), row.inputLength, output.data(), row.outputLength);
        EXPECT_EQ(result.status, row.status);
        // The count is reported unchanged even in the error row, where 8 comes back although no
        // byte was copied.
        EXPECT_EQ(result.information, row.information);
        if (row.inputLength == 0 && row.outputLength == 0) {
            EXPECT_EQ(systemBuffer, nullptr);
        } else {
            EXPECT_NE(systemBuffer, nullptr);
            EXPECT_EQ(arrived, std::vector<unsigned char>(input.begin(), input.begin() + row.inputLength));
        }
        // Runs over all 16 bytes, beyond every row's output length, to catch a copy that goes too
        // far.
        for (std::size_t i = 0; i < output.size(); ++i) {
            EXPECT_EQ(output[i], i < row.expectCopiedBack ? 0xB0 : 0) << "output byte " << i;
        }
        EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
    }
}

TEST_F(Buffers, InformationBeyondTheOutputBufferIsReportedAndNothingIsWrittenPastIt) {
    DriverSetup setup = BasicDriver();
    setup.dispatch[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        // Writes 4 bytes because the system buffer is no larger, with no input and 4 bytes of
        // output; the 12 reported below is the overflow under test.
        std::memset(irp->AssociatedIrp.SystemBuffer, 0xB0, 4);
        return CompleteIrp(irp, STATUS_SUCCESS, 12);
    };
    TestDriver driver(setup);
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    std::array<unsigned char, 8> output{};
    {
        // Must exist before the request is made, so that what the verifier reports during it can
        // be looked up.
        nt::verifier::Capture capture;
        (void)client::DeviceIoControl(handle.Value(), kBufferedCode, nullptr, 0, output.data(), 4);
        EXPECT_TRUE(capture.Saw("irp.information-overflow"));
    }
    // The copy stops at the stated length of 4, although the array has room for 8 and the driver
    // claimed 12.
    EXPECT_EQ(output, (std::array<unsigned char, 8>{0xB0, 0xB0, 0xB0, 0xB0, 0, 0, 0, 0}));
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
}

TEST_F(Buffers, ARequestWithABufferMissingIsRefusedBeforeTheDriver) {
    DriverSetup setup = BasicDriver();
    // Both handlers would succeed, so an invalid-parameter status cannot have come from the
    // driver.
    setup.dispatch[IRP_MJ_READ] = CompleteWith(STATUS_SUCCESS);
    setup.dispatch[IRP_MJ_DEVICE_CONTROL] = CompleteWith(STATUS_SUCCESS);
    TestDriver driver(setup);
    const auto handle = client::CreateFile(kDevicePath, Identity::User);
    ASSERT_TRUE(handle.Ok());
    EXPECT_EQ(client::ReadFile(handle.Value(), nullptr, 4).status, STATUS_INVALID_PARAMETER);
    // Only the input is at fault here: it is null with length 4, while the null output has length
    // 0.
    EXPECT_EQ(client::DeviceIoControl(handle.Value(), kBufferedCode, nullptr, 4, nullptr, 0).status,
              STATUS_INVALID_PARAMETER);
    // A sum of two counts is zero only when both are, so neither handler was called.
    EXPECT_EQ(driver.Calls().Count("read") + driver.Calls().Count("control"), 0u);
    EXPECT_EQ(client::CloseHandle(handle.Value()), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vesk::iotest

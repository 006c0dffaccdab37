// A device's rule set after creation: descriptors built with the runtime library's calls, set
// through a kernel handle, and checked at every later open.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "client/client.hpp"
#include "io/test_driver.hpp"
#include "nt/core/machine.hpp"
#include "nt/core/verifier.hpp"

namespace vesk::iotest {
namespace {

using client::Identity;

// A SID of up to three subauthorities in the platform's layout.
struct TestSid {
    // The fields follow the binary layout of a SID: 1 + 1 + 6 bytes, then the subauthorities at
    // offset 8 with no padding. That is what lets the address of a TestSid be passed where a SID
    // is expected.
    UCHAR revision = SID_REVISION;
    UCHAR count = 0;
    std::array<UCHAR, 6> authority{};
    // Only the first count entries belong to the SID. The rest stay zero and are not read as part
    // of it.
    std::array<ULONG, 3> subAuthorities{};
};

TestSid Sid(UCHAR authority, std::vector<ULONG> rids) {
    TestSid sid;
    // The authority is a six-byte number with its most significant byte first, so a small value
    // goes into the last byte.
    sid.authority[5] = authority;
    sid.count = static_cast<UCHAR>(rids.size());
    // rids may hold at most three values, the size of the array.
    for (std::size_t i = 0; i < rids.size(); ++i) sid.subAuthorities[i] = rids[i];
    return sid;
}

// In the usual notation this is S-1-5-18, followed by S-1-5-32-544 for administrators and S-1-1-0
// for everyone.
const TestSid kSystem = Sid(5, {SECURITY_LOCAL_SYSTEM_RID});
const TestSid kAdministrators = Sid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
const TestSid kEveryone = Sid(1, {SECURITY_WORLD_RID});
const TestSid kSomeDomainUser = Sid(5, {21, 1234, 1001});

// One access-allowed entry of a DACL: who, and which rights.
struct Grant {
    TestSid sid;
    ACCESS_MASK mask;
};

class DeviceSecurity : public ::testing::Test {
protected:
    // Sets a DACL of `grants` (or a null DACL) on the device as a driver does; the call's status.
    NTSTATUS SetDacl(PDEVICE_OBJECT device, const std::vector<Grant>& grants, bool nullDacl = false) {
        // The descriptor refers to the ACL by pointer, so both buffers must live until the set
        // call below has returned.
        SECURITY_DESCRIPTOR descriptor;
        // An ACL header takes 8 bytes, and an entry 8 plus its SID: 20 bytes for one subauthority,
        // 24 for two. The largest row below needs 8 + 20 + 24 = 52. The alignment is for the
        // ULONGs inside.
        alignas(ULONG) std::array<UCHAR, 128> aclBuffer{};
        auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
        EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
        EXPECT_EQ(RtlCreateAcl(acl, aclBuffer.size(), ACL_REVISION), STATUS_SUCCESS);
        for (const Grant& grant : grants) {
            // A copy, because the call takes a non-const SID and the grants are const.
            TestSid sid = grant.sid;
            EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, grant.mask, &sid), STATUS_SUCCESS);
        }
        // A DACL marked present with a null pointer admits everyone, while a present but empty one
        // admits nobody. The two cases differ in this argument alone.
        EXPECT_EQ(RtlSetDaclSecurityDescriptor(&descriptor, TRUE, nullDacl ? nullptr : acl, FALSE), STATUS_SUCCESS);
        HANDLE handle = nullptr;
        EXPECT_EQ(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr, KernelMode, &handle),
                  STATUS_SUCCESS);
        // The status is kept so that the handle is closed even when the set fails. A handle left
        // open would be reported at teardown.
        const NTSTATUS status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        return status;
    }

    // Opens as the given identity and closes again at once, so that no file object stays behind to
    // keep the driver from unloading. Only STATUS_ACCESS_DENIED counts as a refusal. Any other
    // failure, such as a missing device, fails the test instead of reading as "not admitted".
    static bool Admits(Identity who) {
        const auto opened = client::CreateFile(kDevicePath, who);
        if (opened.Ok()) {
            EXPECT_EQ(client::CloseHandle(opened.Value()), STATUS_SUCCESS);
        }
        EXPECT_TRUE(opened.Ok() || opened.Status() == STATUS_ACCESS_DENIED) << std::hex << opened.Status();
        return opened.Ok();
    }

    nt::Machine machine_{nt::MachineOptions{}};
};

TEST_F(DeviceSecurity, TheDaclSetThroughAKernelHandleDecidesWhoMayOpen) {
    struct Row {
        const char* name;
        std::vector<Grant> grants;
        bool nullDacl;
        bool user, administrator, system;
    };
    // The grant to administrators alone also admits the system identity, which therefore counts as
    // a member of that group. Read and write data rights are enough for the open, but read alone
    // is not, so the client asks for write access too.
    const Row rows[] = {
        {"system and administrators", {{kSystem, GENERIC_ALL}, {kAdministrators, GENERIC_ALL}}, false, false, true,
         true},
        {"administrators, read and write data", {{kAdministrators, FILE_READ_DATA | FILE_WRITE_DATA}}, false, false,
         true, true},
        {"everyone, read only", {{kEveryone, GENERIC_READ}}, false, false, false, false},
        {"everyone, all", {{kEveryone, GENERIC_ALL}}, false, true, true, true},
        {"a SID nobody here holds", {{kSomeDomainUser, GENERIC_ALL}}, false, false, false, false},
        {"empty DACL", {}, false, false, false, false},
        {"null DACL", {}, true, true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row loads its own driver, so its device starts without the DACL set by the row
        // before.
        TestDriver driver(BasicDriver());
        ASSERT_EQ(driver.LoadStatus(), STATUS_SUCCESS);
        ASSERT_EQ(SetDacl(driver.Device(0), row.grants, row.nullDacl), STATUS_SUCCESS);
        EXPECT_EQ(Admits(Identity::User), row.user);
        EXPECT_EQ(Admits(Identity::Administrator), row.administrator);
        EXPECT_EQ(Admits(Identity::System), row.system);
    }
}

TEST_F(DeviceSecurity, BuildingADaclRefusesWhatDoesNotFitOrIsNotASid) {
    // Exactly the 8-byte header and one 20-byte entry, so a second entry would need 48 bytes and
    // can't fit.
    alignas(ULONG) std::array<UCHAR, 28> small{};
    auto* acl = reinterpret_cast<PACL>(small.data());
    EXPECT_EQ(RtlCreateAcl(acl, sizeof(ACL) - 1, ACL_REVISION), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(RtlCreateAcl(acl, small.size(), ACL_REVISION), STATUS_SUCCESS);
    TestSid system = kSystem;
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, &system), STATUS_SUCCESS);  // 8 + 20
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, &system),
              static_cast<NTSTATUS>(0xC0000099L));  // allotted space exceeded
    // The refused entry is not counted, so the ACL remains valid with the one it had.
    EXPECT_EQ(acl->AceCount, 1);
    TestSid broken = kSystem;
    // The ACL is already full here, yet the status differs from the one for lack of space: the SID
    // is checked before the room for it.
    broken.revision = 7;
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, &broken), static_cast<NTSTATUS>(0xC0000078L));
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, 2), static_cast<NTSTATUS>(0xC0000058L));
}

TEST_F(DeviceSecurity, AHandleWithoutWriteDacCannotChangeTheRuleAndHandlesAreAccounted) {
    TestDriver driver(BasicDriver());
    ASSERT_EQ(driver.LoadStatus(), STATUS_SUCCESS);
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    // Just the header, so this DACL is empty. Had it been applied, nobody could open the device,
    // which is why the user's successful open below proves that the rule did not change.
    alignas(ULONG) std::array<UCHAR, 8> empty{};
    ASSERT_EQ(RtlCreateAcl(reinterpret_cast<PACL>(empty.data()), empty.size(), ACL_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&descriptor, TRUE, reinterpret_cast<PACL>(empty.data()), FALSE),
              STATUS_SUCCESS);

    HANDLE handle = nullptr;
    // The open succeeds with no access asked for. Rights are checked when the handle is used, so
    // the set call is what fails.
    ASSERT_EQ(ObOpenObjectByPointer(driver.Device(0), OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, KernelMode, &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Admits(Identity::User));  // the rule is unchanged
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The variable still holds the closed handle's value, which must no longer reach the device.
    EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor), STATUS_INVALID_HANDLE);

    nt::verifier::Capture capture;
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(capture.Saw("object.bad-handle"));
    // An address that is no object at all is refused with a status, even for a kernel-mode caller,
    // and yields no handle.
    int notADevice = 0;
    EXPECT_EQ(ObOpenObjectByPointer(&notADevice, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr, KernelMode, &handle),
              STATUS_INVALID_PARAMETER);
}

TEST(DeviceSecurityTeardown, AKernelHandleNeverClosedIsReportedWhenTheMachineGoes) {
    nt::verifier::Capture capture;
    {
        nt::Machine machine{nt::MachineOptions{}};
        // Declared after the machine, so it is destroyed first. The handle is then still open when
        // the machine itself goes.
        TestDriver driver(BasicDriver());
        ASSERT_EQ(driver.LoadStatus(), STATUS_SUCCESS);
        HANDLE handle = nullptr;
        // No OBJ_KERNEL_HANDLE is passed here, and the handle is still tracked and reported as a
        // kernel handle.
        ASSERT_EQ(ObOpenObjectByPointer(driver.Device(0), 0, nullptr, WRITE_DAC, nullptr, KernelMode, &handle),
                  STATUS_SUCCESS);
    }
    EXPECT_TRUE(capture.Saw("teardown.kernel-handles"));
}

}  // namespace
}  // namespace vesk::iotest

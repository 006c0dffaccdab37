#include "admin.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "../common/win_error.hpp"

namespace vesk::ctl {
namespace {

// The group's SID, freed when it goes.
class AdministratorsSid {
public:
    AdministratorsSid() {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                      0, &sid_)) {
            sid_ = nullptr;
        }
    }
    ~AdministratorsSid() {
        if (sid_ != nullptr) FreeSid(sid_);
    }
    AdministratorsSid(const AdministratorsSid&) = delete;
    AdministratorsSid& operator=(const AdministratorsSid&) = delete;
    PSID get() const { return sid_; }

private:
    PSID sid_ = nullptr;
};

class OwnedHandle {
public:
    OwnedHandle() = default;
    ~OwnedHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

bool DropAdministratorsForTest() {
    const char* value = std::getenv("VESKCTL_DROP_ADMINISTRATORS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

std::optional<std::string> CheckAdministrator() {
    AdministratorsSid administrators;
    if (administrators.get() == nullptr) {
        return win::LastError("AllocateAndInitializeSid for BUILTIN\\Administrators failed");
    }
    BOOL member = FALSE;
    if (DropAdministratorsForTest()) {
        OwnedHandle process;
        OwnedHandle restricted;
        OwnedHandle impersonation;
        SID_AND_ATTRIBUTES deny{administrators.get(), 0};
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, process.out())) {
            return win::LastError("OpenProcessToken failed");
        }
        if (!CreateRestrictedToken(process.get(), 0, 1, &deny, 0, nullptr, 0, nullptr, restricted.out())) {
            return win::LastError("CreateRestrictedToken failed");
        }
        if (!DuplicateToken(restricted.get(), SecurityIdentification, impersonation.out())) {
            return win::LastError("DuplicateToken failed");
        }
        if (!CheckTokenMembership(impersonation.get(), administrators.get(), &member)) {
            return win::LastError("CheckTokenMembership failed");
        }
    } else if (!CheckTokenMembership(nullptr, administrators.get(), &member)) {
        return win::LastError("CheckTokenMembership failed");
    }
    if (!member) {
        return std::string(
            "this needs the rights of an administrator: run it from an account in the Administrators "
            "group, or as: runas /user:Administrator \"veskctl ...\"");
    }
    return std::nullopt;
}

}  // namespace vesk::ctl

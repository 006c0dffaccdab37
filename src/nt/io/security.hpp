// Who is calling, and the access rule a device carries. Rules come from the small SDDL subset that
// device objects use: "D:" with the flags P, AI and AR, then ACEs "(A|D;flags;rights;;;SID)" with
// the rights GA GR GW GX FA FR FW FX and the well-known SIDs SY BA WD BU AU IU.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/io/result.hpp"

namespace vesk::nt::io {

// The identity of a caller's token. An administrator is also a user; the system is also an
// administrator (its token holds the Administrators group).
enum class Identity : std::uint8_t { User, Administrator, System };

const char* IdentityName(Identity who) noexcept;

// Access rights, reduced to what a device open asks for.
enum AccessRight : std::uint8_t {
    kReadAccess = 1,
    kWriteAccess = 2,
    kExecuteAccess = 4,
    kAllAccess = 7,
};

// Every open asks for read and write access.
inline constexpr std::uint8_t kOpenAccess = kReadAccess | kWriteAccess;

class AccessRule {
public:
    // The rule of a device made without one: everyone is admitted.
    static AccessRule AdmitEveryone() { return AccessRule(); }
    // Parses an SDDL string; STATUS_INVALID_PARAMETER when it is malformed or outside the subset.
    static Result<AccessRule> FromSddl(std::u16string_view sddl);
    // Reads a DACL as the kernel stores it (an ACL header, then allowed and denied ACEs, each with
    // its SID); nullptr is no DACL, which admits everyone. ACEs of SIDs no caller here holds are
    // kept out, as they can match nobody. STATUS_INVALID_ACL when the bytes are malformed.
    static Result<AccessRule> FromDacl(const ACL* dacl);

    // NT's access check: ACEs in order, a deny ACE refuses the rights not yet granted, an allow
    // ACE grants the rights not yet denied; the open succeeds when all of `desired` is granted.
    bool Admits(Identity who, std::uint8_t desired = kOpenAccess) const noexcept;

private:
    enum class Trustee : std::uint8_t {
        System,
        Administrators,
        Everyone,
        Users,
        AuthenticatedUsers,
        Interactive
    };
    struct Ace {
        bool allow;
        std::uint8_t rights;
        Trustee trustee;
    };
    static bool Holds(Identity who, Trustee trustee) noexcept;
    // The trustee a SID of NT's well-known ones names (authority: its six bytes), if any.
    static std::optional<Trustee> TrusteeOfSid(const UCHAR* authority, const std::vector<ULONG>& subAuthorities);

    bool everyone_ = true;  // no DACL at all
    std::vector<Ace> aces_;
};

}  // namespace vesk::nt::io

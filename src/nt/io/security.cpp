/*
 * Decides whether an identity may open a device with the rights it asks for. A rule is built from
 * SDDL text or a binary ACL, and both parsers reduce their input to the same ordered list of
 * entries: allow or deny, rights, trustee. Admits then walks that list, with Holds telling which
 * entries apply to the identity. Order matters, since the first applicable entry to mention a
 * right settles it. A rule with no entries admits nobody, whereas a null DACL admits everyone.
 */
#include "nt/io/security.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace vesk::nt::io {

const char* IdentityName(Identity who) noexcept {
    switch (who) {
        case Identity::User:
            return "user";
        case Identity::Administrator:
            return "administrator";
        case Identity::System:
            return "system";
    }
    return "unknown";
}

namespace {

// Splits off the text up to the next ';' (or all of it); `rest` keeps what follows the ';'.
std::u16string_view NextField(std::u16string_view& rest) {
    // A missing ';' gives npos, and substr then takes all the text. From u"A;;GA" the calls yield
    // "A", "" and "GA"; further calls yield empty fields, so an entry cut short shows up as having
    // an empty SID.
    const auto at = rest.find(u';');
    const std::u16string_view field = rest.substr(0, at);
    rest = at == std::u16string_view::npos ? std::u16string_view{} : rest.substr(at + 1);
    return field;
}

// Two-letter tokens concatenated, each one of `table`; false when anything else is there.
template <typename Value, std::size_t N>
bool ParseTokens(std::u16string_view text, const std::array<std::pair<std::u16string_view, Value>, N>& table,
                 Value& combined) {
    // Empty text succeeds and adds nothing. u"PAI" against kDaclFlags matches "P", then "AI",
    // giving 1 | 2 = 3. The first match wins, so no token may be a prefix of a later one. On
    // failure `combined` may be half filled, and callers drop it.
    while (!text.empty()) {
        bool matched = false;
        for (const auto& [token, value] : table) {
            if (text.starts_with(token)) {
                combined = static_cast<Value>(combined | value);
                text.remove_prefix(token.size());
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

// The generic and file spellings map to the same rights. Anything else, such as a hexadecimal
// mask, makes the whole string invalid.
constexpr std::array<std::pair<std::u16string_view, std::uint8_t>, 8> kRights{{
    {u"GA", kAllAccess},
    {u"GR", kReadAccess},
    {u"GW", kWriteAccess},
    {u"GX", kExecuteAccess},
    {u"FA", kAllAccess},
    {u"FR", kReadAccess},
    {u"FW", kWriteAccess},
    {u"FX", kExecuteAccess},
}};

// Inheritance flags mean nothing on a device object but are well-formed.
constexpr std::array<std::pair<std::u16string_view, std::uint8_t>, 5> kAceFlags{{
    {u"OI", 1},
    {u"CI", 2},
    {u"NP", 4},
    {u"IO", 8},
    {u"ID", 16},
}};

// These are parsed only to check the syntax; the combined value is not used afterwards.
constexpr std::array<std::pair<std::u16string_view, std::uint8_t>, 3> kDaclFlags{{
    {u"P", 1},
    {u"AI", 2},
    {u"AR", 4},
}};

}  // namespace

Result<AccessRule> AccessRule::FromSddl(std::u16string_view sddl) {
    // The DACL must come first, so a string that opens with an owner or group part is refused.
    if (!sddl.starts_with(u"D:")) return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
    sddl.remove_prefix(2);

    // Text before the first '(' is DACL flags: in "D:P(A;;GA;;;SY)" that is "P". With no '(' all
    // of it is read as flags.
    const auto firstAce = sddl.find(u'(');
    std::uint8_t daclFlags = 0;
    if (!ParseTokens(sddl.substr(0, firstAce), kDaclFlags, daclFlags)) {
        return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
    }
    sddl = firstAce == std::u16string_view::npos ? std::u16string_view{} : sddl.substr(firstAce);

    AccessRule rule;
    // Clearing this makes the entries decide. "D:" alone therefore yields a valid rule that admits
    // nobody.
    rule.everyone_ = false;
    while (!sddl.empty()) {
        // Only entries may follow one another, so a trailing "S:" part or a space between entries
        // is an error.
        if (sddl.front() != u'(') return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
        const auto close = sddl.find(u')');
        if (close == std::u16string_view::npos) return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
        std::u16string_view rest = sddl.substr(1, close - 1);
        sddl.remove_prefix(close + 1);

        const std::u16string_view type = NextField(rest);
        const std::u16string_view flags = NextField(rest);
        const std::u16string_view rights = NextField(rest);
        const std::u16string_view objectGuid = NextField(rest);
        const std::u16string_view inheritGuid = NextField(rest);
        const std::u16string_view sid = rest;
        // A ';' left in the last field means more than six fields. GUIDs belong to object ACEs,
        // which this rule cannot express, so they are refused, not ignored.
        if (sid.find(u';') != std::u16string_view::npos || !objectGuid.empty() || !inheritGuid.empty()) {
            return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
        }

        Ace ace{};
        if (type == u"A") {
            ace.allow = true;
        } else if (type == u"D") {
            ace.allow = false;
        } else {
            return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
        }
        // The inheritance flags are checked for form and then dropped.
        std::uint8_t aceFlags = 0;
        if (!ParseTokens(flags, kAceFlags, aceFlags) || !ParseTokens(rights, kRights, ace.rights)) {
            return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
        }
        static constexpr std::array<std::pair<std::u16string_view, Trustee>, 6> kSids{{
            {u"SY", Trustee::System},
            {u"BA", Trustee::Administrators},
            {u"WD", Trustee::Everyone},
            {u"BU", Trustee::Users},
            {u"AU", Trustee::AuthenticatedUsers},
            {u"IU", Trustee::Interactive},
        }};
        // The whole field must equal a known abbreviation. An unknown trustee fails the string,
        // unlike in FromDacl, which skips such an entry.
        std::optional<Trustee> trustee;
        for (const auto& [token, value] : kSids) {
            if (sid == token) trustee = value;
        }
        if (!trustee) return Result<AccessRule>::Failure(STATUS_INVALID_PARAMETER);
        ace.trustee = *trustee;
        rule.aces_.push_back(ace);
    }
    return Result<AccessRule>::Success(std::move(rule));
}

namespace {

constexpr NTSTATUS kStatusInvalidAcl = static_cast<NTSTATUS>(0xC0000077L);

// The mask's rights, reduced to read, write and execute.
std::uint8_t RightsOfMask(ACCESS_MASK mask) {
    // Other bits, such as DELETE, are dropped, so a mask made only of those yields no rights.
    std::uint8_t rights = 0;
    if (mask & GENERIC_ALL) rights |= kAllAccess;
    if (mask & (GENERIC_READ | FILE_READ_DATA)) rights |= kReadAccess;
    if (mask & (GENERIC_WRITE | FILE_WRITE_DATA)) rights |= kWriteAccess;
    if (mask & (GENERIC_EXECUTE | FILE_EXECUTE)) rights |= kExecuteAccess;
    return rights;
}

}  // namespace

Result<AccessRule> AccessRule::FromDacl(const ACL* dacl) {
    // No DACL at all means no restriction; a DACL with zero entries goes through the loop below
    // untouched and admits nobody.
    if (dacl == nullptr) return Result<AccessRule>::Success(AdmitEveryone());
    if (dacl->AclRevision != ACL_REVISION || dacl->AclSize < sizeof(ACL)) {
        return Result<AccessRule>::Failure(kStatusInvalidAcl);
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(dacl);
    std::size_t offset = sizeof(ACL);
    AccessRule rule;
    rule.everyone_ = false;
    for (USHORT index = 0; index < dacl->AceCount; ++index) {
        // `offset` never exceeds AclSize here, and the header must fit in what is left before it
        // is read.
        if (offset + sizeof(ACE_HEADER) > dacl->AclSize) return Result<AccessRule>::Failure(kStatusInvalidAcl);
        ACE_HEADER header;
        // Copied out because nothing here ensures that an entry is aligned for direct access.
        std::memcpy(&header, bytes + offset, sizeof(header));
        // Without the lower bound, a zero AceSize would leave `offset` in place and the same entry
        // would be read again.
        if (header.AceSize < sizeof(ACE_HEADER) || offset + header.AceSize > dacl->AclSize) {
            return Result<AccessRule>::Failure(kStatusInvalidAcl);
        }
        const std::size_t sidAt = offset + offsetof(ACCESS_ALLOWED_ACE, SidStart);
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
            constexpr std::size_t kSidHeader = 8;  // revision, count, authority
            // The fixed part of the SID has to fit before its count byte is read, and the count is
            // then checked against the entry's size. Two sub-authorities need 8 bytes of header
            // and mask, 8 of SID header and 4 * 2 = 8 more, so AceSize must be at least 24.
            if (sidAt + kSidHeader > offset + header.AceSize) return Result<AccessRule>::Failure(kStatusInvalidAcl);
            const UCHAR* sid = bytes + sidAt;
            const std::size_t count = sid[1];
            if (sid[0] != SID_REVISION || sidAt + kSidHeader + 4 * count > offset + header.AceSize) {
                return Result<AccessRule>::Failure(kStatusInvalidAcl);
            }
            ACCESS_MASK mask;
            std::memcpy(&mask, bytes + offset + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof(mask));
            std::vector<ULONG> subAuthorities(count);
            std::memcpy(subAuthorities.data(), sid + kSidHeader, 4 * count);
            // An entry for an unrecognised SID is left out, as Holds has no trustee to match it
            // with.
            if (const std::optional<Trustee> trustee = TrusteeOfSid(sid + 2, subAuthorities)) {
                rule.aces_.push_back(Ace{header.AceType == ACCESS_ALLOWED_ACE_TYPE, RightsOfMask(mask), *trustee});
            }
        }
        // Other ACE types (audit, object ACEs) grant and deny nothing here.
        offset += header.AceSize;
    }
    return Result<AccessRule>::Success(std::move(rule));
}

std::optional<AccessRule::Trustee> AccessRule::TrusteeOfSid(const UCHAR* authority,
                                                            const std::vector<ULONG>& subAuthorities) {
    constexpr UCHAR kWorld[6] = {0, 0, 0, 0, 0, 1};
    constexpr UCHAR kNt[6] = {0, 0, 0, 0, 0, SECURITY_NT_AUTHORITY_VALUE};
    // The lengths must agree as well, so the built-in domain RID alone matches neither
    // Administrators nor Users.
    const auto is = [&](std::initializer_list<ULONG> rids) {
        return std::equal(subAuthorities.begin(), subAuthorities.end(), rids.begin(), rids.end());
    };
    if (std::memcmp(authority, kWorld, 6) == 0) {
        return is({SECURITY_WORLD_RID}) ? std::optional(Trustee::Everyone) : std::nullopt;
    }
    // Beyond the world authority only the NT authority is known; SIDs of other authorities give no
    // trustee.
    if (std::memcmp(authority, kNt, 6) != 0) return std::nullopt;
    if (is({SECURITY_LOCAL_SYSTEM_RID})) return Trustee::System;
    if (is({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) return Trustee::Administrators;
    if (is({SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})) return Trustee::Users;
    if (is({SECURITY_AUTHENTICATED_USER_RID})) return Trustee::AuthenticatedUsers;
    if (is({SECURITY_INTERACTIVE_RID})) return Trustee::Interactive;
    return std::nullopt;
}

// Membership is cumulative but not total: an administrator also counts as a user, and System as an
// administrator, but System is not in Users or Interactive. An allow entry for "BU" alone
// therefore does not admit System.
bool AccessRule::Holds(Identity who, Trustee trustee) noexcept {
    switch (trustee) {
        case Trustee::Everyone:
        case Trustee::AuthenticatedUsers:
            return true;
        case Trustee::System:
            return who == Identity::System;
        case Trustee::Administrators:
            return who == Identity::Administrator || who == Identity::System;
        case Trustee::Users:
        case Trustee::Interactive:
            return who == Identity::User || who == Identity::Administrator;
    }
    return false;
}

// With "(D;;GW;;;BU)(A;;GRGW;;;WD)" a user asking for write is refused, because the deny came
// first and the later allow adds only read. In the reverse order the allow grants both and the
// call returns before reaching the deny.
bool AccessRule::Admits(Identity who, std::uint8_t desired) const noexcept {
    if (everyone_) return true;
    std::uint8_t granted = 0;
    std::uint8_t denied = 0;
    for (const Ace& ace : aces_) {
        if (!Holds(who, ace.trustee)) continue;
        if (ace.allow) {
            // Rights already denied are masked out here, and rights already granted are masked out
            // of a later deny, so neither can overturn an earlier decision.
            granted |= ace.rights & ~denied;
        } else {
            denied |= ace.rights & ~granted;
        }
        // Rights may add up over several entries, so the test runs after each applicable one. Even
        // a request for no rights needs one applicable entry to pass.
        if ((granted & desired) == desired) return true;
    }
    return false;
}

}  // namespace vesk::nt::io

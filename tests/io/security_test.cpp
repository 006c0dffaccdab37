// Access rules from SDDL: who each rule admits, and the strings that are refused.
#include "nt/io/security.hpp"

#include <gtest/gtest.h>

namespace vesk::iotest {
namespace {

using nt::io::AccessRule;
using nt::io::Identity;

// Rules are parsed from text first and then asked about each identity in turn, so a row fails
// either as a string that was refused or as one wrong answer out of three.
TEST(AccessRules, EachRuleAdmitsWhomItsAcesGrantReadAndWriteAccess) {
    // An open asks for read and write access. The system holds the Administrators group; users
    // and administrators hold Users; everyone holds Everyone and Authenticated Users.
    struct Row {
        const char* name;
        std::u16string_view sddl;
        bool user, administrator, system;
    };
    // Aces count in the order they stand, and only those naming a group the identity holds. For
    // the administrator, the deny for BA ahead of the WD allow settles the matter; with the two
    // swapped, WD has already granted both rights when the deny is reached. A user does not hold
    // BA, so either order admits them.
    const Row rows[] = {
        {"system and administrators", u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", false, true, true},
        {"everyone", u"D:P(A;;GA;;;WD)", true, true, true},
        {"authenticated users with file rights", u"D:(A;;FRFW;;;AU)", true, true, true},
        {"read alone is not enough", u"D:P(A;;GR;;;WD)", false, false, false},
        {"read and write from two aces add up", u"D:P(A;;GR;;;BU)(A;;GW;;;BU)", true, true, false},
        {"a deny before the allow wins", u"D:P(D;;GA;;;BA)(A;;GA;;;WD)", true, false, false},
        {"an allow before the deny wins", u"D:P(A;;GA;;;WD)(D;;GA;;;BA)", true, true, true},
        {"no aces admit nobody", u"D:P", false, false, false},
        {"inheritance flags are accepted", u"D:PAI(A;OICI;GA;;;SY)", false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto rule = AccessRule::FromSddl(row.sddl);
        ASSERT_TRUE(rule.Ok());
        EXPECT_EQ(rule.Value().Admits(Identity::User), row.user);
        EXPECT_EQ(rule.Value().Admits(Identity::Administrator), row.administrator);
        EXPECT_EQ(rule.Value().Admits(Identity::System), row.system);
    }
    EXPECT_TRUE(AccessRule::AdmitEveryone().Admits(Identity::User));
}

TEST(AccessRules, MalformedOrUnsupportedStringsAreRefusedWithInvalidParameter) {
    struct Row {
        const char* reason;
        std::u16string_view sddl;
    };
    // An ace has six fields parted by five semicolons: "A;;GA;;;SY;BA" makes seven and "A;;GA;SY"
    // only four. The owner row is ordinary SDDL elsewhere, but here a string has to start with its
    // DACL.
    const Row rows[] = {
        {"empty", u""},
        {"no DACL part", u"O:BA"},
        {"an owner before the DACL", u"O:BAD:P(A;;GA;;;SY)"},
        {"unknown DACL flag", u"D:Q(A;;GA;;;SY)"},
        {"unclosed ace", u"D:P(A;;GA;;;SY"},
        {"text between aces", u"D:P(A;;GA;;;SY)x(A;;GA;;;BA)"},
        {"unknown ace type", u"D:P(X;;GA;;;SY)"},
        {"unknown right", u"D:P(A;;QQ;;;SY)"},
        {"unknown ace flag", u"D:P(A;ZZ;GA;;;SY)"},
        {"an object guid", u"D:P(A;;GA;1234;;SY)"},
        {"unknown trustee", u"D:P(A;;GA;;;XY)"},
        {"too many fields", u"D:P(A;;GA;;;SY;BA)"},
        {"too few fields", u"D:P(A;;GA;SY)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        // An EXPECT, so one wrongly accepted string does not hide the rows after it.
        EXPECT_EQ(AccessRule::FromSddl(row.sddl).Status(), STATUS_INVALID_PARAMETER);
    }
}

}  // namespace
}  // namespace vesk::iotest

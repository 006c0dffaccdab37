// The machine: options checked when it starts, one at a time, parts started and checked and
// stopped around it, and the version it reports.
#include "nt/core/machine.hpp"

#include "nt/core/teardown.hpp"
#include "support.hpp"

#include <ntddk.h>

#include <stdexcept>

namespace {

using vesk::nt::Machine;
using vesk::nt::MachineOptions;

// Checks a Machine from start to end: its options, the single current instance, the hooks of
// registered parts and the version PsGetVersion reports. A part registered here appends to the
// vector partLog points to. The pointer is null outside the first test, so machines started by
// other tests record nothing.
std::vector<std::string>* partLog = nullptr;  // set while a test listens

// Registered once, during static initialisation, before a test can start a machine. The part stays
// registered afterwards, hence the null test in each hook.
[[maybe_unused]] const bool registered = vesk::nt::teardown::Register({
    .name = "test part",
    .start = [] { if (partLog) partLog->push_back("start"); },
    .check = [] { if (partLog) partLog->push_back("check"); },
    .stop = [] { if (partLog) partLog->push_back("stop"); },
});

TEST(Machine, StartsItsPartsAndChecksThenStopsThemAtTheEnd) {
    std::vector<std::string> log;
    partLog = &log;
    {
        Machine machine({});
        EXPECT_EQ(Machine::Current(), &machine);
        EXPECT_EQ(log, std::vector<std::string>{"start"});
    }
    // Cleared before log is destroyed, or a later machine would write to a dead vector.
    partLog = nullptr;
    EXPECT_EQ(log, (std::vector<std::string>{"start", "check", "stop"}));
    EXPECT_EQ(Machine::Current(), nullptr);
}

TEST(Machine, RefusesBadOptionsAndASecondMachine) {
    struct Row {
        const char* name;
        MachineOptions options;
    };
    // Each row breaks one limit: 65 is one more than the 64 accepted below, and 40000 characters
    // take 80000 bytes, beyond the 65535 a USHORT length can hold.
    const Row rows[] = {
        {"no processors", {.processors = 0}},
        {"more processors than the platform has", {.processors = 65}},
        {"service-pack text too long for a counted string", {.csdVersion = std::u16string(40000, u'x')}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(Machine::Problem(row.options).empty());
        EXPECT_THROW(Machine machine(row.options), std::invalid_argument);
        // A constructor that throws must not leave its object behind as the current machine.
        EXPECT_EQ(Machine::Current(), nullptr);
    }
    Machine first({.processors = 64});
    EXPECT_THROW(Machine second({}), std::logic_error);
    EXPECT_EQ(Machine::Current(), &first);
}

TEST(Machine, PsGetVersionReportsTheConfiguredVersion) {
    Machine machine({.majorVersion = 4, .minorVersion = 0, .buildNumber = 1381, .csdVersion = u"Service Pack 6"});
    // minor starts at 7 because the expected answer is 0, so an output left unwritten would show.
    ULONG major = 0, minor = 7, build = 0;
    UNICODE_STRING csd{};
    EXPECT_EQ(PsGetVersion(&major, &minor, &build, &csd), FALSE);
    EXPECT_EQ(major, 4u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(build, 1381u);
    EXPECT_EQ(std::u16string(csd.Buffer, csd.Length / sizeof(WCHAR)), u"Service Pack 6");
    // 14 characters give a Length of 28 bytes and, with the terminator, a MaximumLength of 30.
    EXPECT_EQ(csd.MaximumLength, csd.Length + sizeof(WCHAR));

    // Any of the answers may be left out, the service-pack string most often.
    major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    EXPECT_EQ(major, 4u);
}

TEST(Machine, PsGetVersionWithoutAMachineIsReported) {
    vesk::nt::verifier::Capture capture;
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    EXPECT_TRUE(capture.Saw("machine.none"));
}

}  // namespace

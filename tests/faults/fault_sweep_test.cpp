// Fault sweeps over a handle's whole life: every allocation site the life reaches is failed in
// turn, each of its calls once, and so is every adapter operation the life makes, at once, before
// return and pended. Each failure must give its documented status, leak nothing, and leave the
// handle working (or, for a failed open, the device openable).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "life.hpp"
#include "nt/core/faults.hpp"

namespace vesk::faults_test {
namespace {

namespace faults = nt::faults;
using adapters::Op;

// The allocation sites a life without failures reaches, in the order first reached.
std::vector<faults::CallSite> SitesOfALife() {
    testbench::Bench bench;
    faults::ResetSeen();
    const LifeOutcome outcome = LiveWith(bench, InjectedFault{});
    EXPECT_FALSE(outcome.injected);
    std::vector<faults::CallSite> sites;
    for (const faults::CallSite& site : faults::SeenCallSites()) sites.push_back(Portable(site, bench));
    return sites;
}

TEST(FaultSweep, EveryAllocationSiteOfAHandlesLifeFailsCleanlyAtEachOfItsCalls) {
    const std::vector<faults::CallSite> sites = SitesOfALife();
    std::set<faults::Site> kindsReached;
    for (const faults::CallSite& site : sites) {
        kindsReached.insert(site.site);
        unsigned calls = 0;
        for (unsigned occurrence = 1;; ++occurrence) {
            const InjectedFault fault{.kind = InjectedFault::Kind::Allocation, .site = site, .occurrence = occurrence};
            SCOPED_TRACE(fault.Name());
            LifeOutcome outcome;
            {
                testbench::Bench bench;
                outcome = LiveWith(bench, fault);
            }  // the teardown checks run here: anything left is reported
            if (!outcome.injected) break;
            calls = occurrence;
            std::printf("  %-52s failed in: %s\n", fault.Name().c_str(), outcome.step.c_str());
        }
        EXPECT_GT(calls, 0u) << "a site the life reaches was never failed: " << faults::SiteName(site.site);
        std::printf("reached %s in %s: %u call(s) in a life\n", faults::SiteName(site.site), RoutineOf(site.caller).c_str(),
                    calls);
    }
    for (auto kind : {faults::Site::Pool, faults::Site::Mdl, faults::Site::MdlMapping, faults::Site::Packet,
                      faults::Site::PacketPool}) {
        EXPECT_TRUE(kindsReached.contains(kind)) << "the life never reached an allocation of kind "
                                                 << faults::SiteName(kind);
    }
    for (const faults::CallSite& site : sites) {
        EXPECT_NE(RoutineOf(site.caller), "code outside the driver") << faults::SiteName(site.site);
    }
}

TEST(FaultSweep, EveryAdapterOperationOfAHandlesLifeFailsCleanlyHoweverItFinishes) {
    // How many operations of each kind a life makes, counted on a life without failures.
    std::map<Op, std::size_t> operations;
    {
        testbench::Bench bench;
        EXPECT_FALSE(LiveWith(bench, InjectedFault{}).injected);
        const adapters::ScriptedAdapter& adapter = bench.Adapter();
        operations = {{Op::Open, adapter.Opens().size()},     {Op::Request, adapter.Oids().size()},
                      {Op::Send, adapter.Sent().size()},      {Op::Transfer, adapter.Transfers().size()},
                      {Op::Reset, adapter.Resets().size()},   {Op::Close, adapter.Closes().size()}};
    }
    for (const auto& [op, count] : operations) {
        EXPECT_GT(count, 0u) << "the life never made an operation of kind " << adapters::OpName(op);
        for (unsigned occurrence = 1; occurrence <= count; ++occurrence) {
            for (ndis::Finish finish : {ndis::Finish::Now, ndis::Finish::BeforeReturn, ndis::Finish::Pend}) {
                const InjectedFault fault{.kind = InjectedFault::Kind::Operation,
                                          .op = op,
                                          .occurrence = occurrence,
                                          .finish = finish};
                SCOPED_TRACE(fault.Name());
                LifeOutcome outcome;
                {
                    testbench::Bench bench;
                    outcome = LiveWith(bench, fault);
                }
                EXPECT_TRUE(outcome.injected) << "the planned failure never happened";
                std::printf("  %-40s failed in: %s\n", fault.Name().c_str(), outcome.step.c_str());
            }
        }
    }
}

}  // namespace
}  // namespace vesk::faults_test

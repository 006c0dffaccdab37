// A create on a WAN adapter while the adapter is removed: the open that NDIS made on another
// medium than 802.3 is refused and its binding closed, while NDIS may be unbinding that binding.
// Whichever of the refusal and the unbind gets the binding closes it, once; the create fails, no
// handle is made, and nothing of the driver's or NDIS's is left.
#include <cstring>
#include <optional>

#include "kit.hpp"
#include "ndis/control.hpp"
#include "ndis/standard_oids.hpp"
#include "scenarios.hpp"
#include "testbench/driver_facts.hpp"
#include "testbench/unbind_watch.hpp"

namespace vesk::races {
namespace {

using adapters::Op;

bool FilterZeroed(const adapters::ScriptedAdapter& adapter) {
    for (const adapters::OidCall& call : adapter.Oids()) {
        ULONG filter = 1;
        if (call.oid == OID_GEN_CURRENT_PACKET_FILTER && call.data.size() == 4) {
            std::memcpy(&filter, call.data.data(), 4);
            if (filter == 0) return true;
        }
    }
    return false;
}

// The open, the unbind's filter request and the close each finish as the seed picks; the removal
// starts at once or once the open has reached the adapter, each a few steps later as the seed
// picks.
void MediumRefusalDuringRemoval(Run& run) {
    ndis::AdapterOptions options;
    options.medium = NdisMediumWan;
    auto& adapter = run.Bench().AddAdapter(u"wan0", options);
    run.Bench().SetNicBinding(u"wan0");
    testbench::UnbindWatch unbind(run.Bench());
    Completer completer(run, adapter);
    adapter.PlanNext(Op::Open, ChoosePlan(run));
    adapter.SetDefault(Op::Request, ChoosePlan(run));
    adapter.SetDefault(Op::Close, ChoosePlan(run));

    const unsigned removeWhen = run.Choose(2);
    std::optional<client::Result<client::Handle>> opened;
    {
        Worker opener("opener", [&] { opened = run.Bench().OpenHandle(); });
        Worker remover("remover", [&] {
            while (removeWhen == 1 && adapter.Opens().empty()) Yield();
            for (unsigned wait = run.Choose(8); wait != 0; --wait) Pause();
            adapter.Deregister();
        });
    }
    completer.Stop();

    if (!run.Check(opened.has_value(), "the open returned")) return;
    if (opened->Ok()) {
        // A handle on the WAN binding would send 802.3 frames to the adapter.
        run.Check(false, "the create made a handle on a WAN binding");
        (void)client::CloseHandle(opened->Value());
        return;
    }
    if (adapter.Opens().empty()) {
        run.CheckEq(opened->Status(), NDIS_STATUS_ADAPTER_NOT_FOUND, "the create with the adapter gone");
        run.Mark("the open found the adapter gone");
    } else {
        run.CheckEq(opened->Status(), MEDIUM_REFUSED_STATUS, "the create of a WAN binding");
        run.CheckEq(adapter.Closes().size(), 1u, "the refused binding is closed once");
        if (FilterZeroed(adapter)) {
            run.CheckEq(unbind.Entered(), 1u, "unbinds of the binding");
            run.Mark("the unbind closed the refused binding");
        } else if (unbind.Entered() != 0) {
            run.Mark("the unbind found the binding claimed by the refusal");
        } else {
            run.Mark("the refusal closed the binding before the removal unbound it");
        }
    }
    run.CheckEq(unbind.Entered(), unbind.Returned(), "unbinds that returned");
    run.Check(adapter.OpenBindings().empty(), "no binding is left open");
    run.Check(adapter.Sent().empty(), "no frame reached the WAN adapter");
    run.CheckEq(ndis::OpenBindings(), 0u, "bindings NDIS still has");
    run.CheckEq(ndis::AllocatedPacketPools(), 0u, "packet pools left");
    run.CheckEq(testbench::driver::PoolBlocksInUse(), 0u, "driver pool blocks left");
}

}  // namespace

Scenario MediumRefusalDuringRemovalScenario() {
    Scenario scenario;
    scenario.name = "medium-refusal-during-removal";
    scenario.bench.adapter = std::nullopt;
    scenario.tuning.expectedSteps = 150;
    scenario.marks = {"the open found the adapter gone", "the unbind closed the refused binding",
                      "the unbind found the binding claimed by the refusal",
                      "the refusal closed the binding before the removal unbound it"};
    scenario.body = MediumRefusalDuringRemoval;
    return scenario;
}

}  // namespace vesk::races

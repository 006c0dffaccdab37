// KeGetCurrentIrql, KeRaiseIrql, KeLowerIrql.
#include "nt/core/format.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_tracking.hpp"
#include "nt/core/verifier.hpp"

#include <ntddk.h>

using namespace vesk::nt;

// Reads and changes the current IRQL through CurrentIrql and SetCurrentIrql, checking the
// direction of a change first. A raise that would go down, or a lower that would go up, is
// reported and leaves the level alone. Asking for the current level passes both checks.
extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return CurrentIrql(); }

extern "C" VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    // The old level is stored before the checks, so OldIrql is filled even for a refused raise.
    const KIRQL current = CurrentIrql();
    *OldIrql = current;
    if (NewIrql > HIGH_LEVEL) {
        verifier::Report("irql.invalid-level", Format("KeRaiseIrql to %u: levels go up to HIGH_LEVEL (%u)",
                                                      unsigned{NewIrql}, unsigned{HIGH_LEVEL}));
        return;
    }
    if (NewIrql < current) {
        verifier::Report("irql.raise-to-lower", Format("KeRaiseIrql to %u from the higher IRQL %u",
                                                       unsigned{NewIrql}, unsigned{current}));
        return;
    }
    SetCurrentIrql(NewIrql);
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    const KIRQL current = CurrentIrql();
    if (NewIrql > current) {
        verifier::Report("irql.lower-to-higher", Format("KeLowerIrql to %u from the lower IRQL %u",
                                                        unsigned{NewIrql}, unsigned{current}));
        return;
    }
    // Lowering to DISPATCH_LEVEL itself is accepted with a lock held. Unlike the check above there
    // is no return, so once Report comes back the level still drops.
    if (NewIrql < DISPATCH_LEVEL && locks::HeldCount() > 0) {
        verifier::Report("irql.lowered-holding-lock",
                         Format("KeLowerIrql to %u while the thread holds a spin lock", unsigned{NewIrql}));
    }
    SetCurrentIrql(NewIrql);
}

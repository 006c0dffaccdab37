// KeGetCurrentIrql, and KfRaiseIrql and KfLowerIrql under the KeRaiseIrql and KeLowerIrql macros.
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

extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
    const KIRQL current = CurrentIrql();
    if (NewIrql > HIGH_LEVEL) {
        verifier::Report("irql.invalid-level", Format("KeRaiseIrql to %u: levels go up to HIGH_LEVEL (%u)",
                                                      unsigned{NewIrql}, unsigned{HIGH_LEVEL}));
        return current;
    }
    if (NewIrql < current) {
        verifier::Report("irql.raise-to-lower", Format("KeRaiseIrql to %u from the higher IRQL %u",
                                                       unsigned{NewIrql}, unsigned{current}));
        return current;
    }
    SetCurrentIrql(NewIrql);
    return current;
}

extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
    const KIRQL current = CurrentIrql();
    if (NewIrql > current) {
        verifier::Report("irql.lower-to-higher", Format("KeLowerIrql to %u from the lower IRQL %u",
                                                        unsigned{NewIrql}, unsigned{current}));
        return;
    }
    if (NewIrql < DISPATCH_LEVEL && locks::HeldCount() > 0) {
        verifier::Report("irql.lowered-holding-lock",
                         Format("KeLowerIrql to %u while the thread holds a spin lock", unsigned{NewIrql}));
    }
    SetCurrentIrql(NewIrql);
}

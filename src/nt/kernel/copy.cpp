// Copies of memory in two halves with a switch point between them, for the seeded scheduler: a
// reader that takes no lock can then see half of an old value and half of a new one, as it can
// on a machine whose processors overtake each other between stores.
#include "nt/sched/sched.hpp"

#include <ntddk.h>

BOOLEAN VeskCopiesSwitch = FALSE;  // declared extern "C" in ntddk.h

extern "C" VOID NTAPI VeskCopyInHalves(PVOID Destination, const VOID* Source, SIZE_T Length, BOOLEAN Overlapping) {
    auto* to = static_cast<UCHAR*>(Destination);
    const auto* from = static_cast<const UCHAR*>(Source);
    const SIZE_T low = Length / 2;
    // Overlapping ranges are copied in the order that reads every byte before it is overwritten:
    // the low half first when the destination lies below the source, the high half first else.
    const bool lowFirst = !Overlapping || to <= from;
    const SIZE_T firstAt = lowFirst ? 0 : low;
    const SIZE_T firstLength = lowFirst ? low : Length - low;
    const SIZE_T secondAt = lowFirst ? low : 0;
    const SIZE_T secondLength = Length - firstLength;
    __builtin_memmove(to + firstAt, from + firstAt, firstLength);
    vesk::nt::sched::Point(vesk::nt::sched::Site::SharedCopy);
    __builtin_memmove(to + secondAt, from + secondAt, secondLength);
}

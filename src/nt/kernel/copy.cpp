// The kernel's memcpy and memmove as the stand-in exports them: the driver's copies (RtlCopyMemory
// and RtlMoveMemory are calls of memcpy and memmove) reach these, because the stand-in builds
// driver code with those two names bound to VeskKernelMemcpy and VeskKernelMemmove.
//
// Under a seeded scheduler a copy of more than one byte is made in two halves with a switch point
// between them: a reader that takes no lock can then see half of an old value and half of a new
// one, as it can on a machine whose processors overtake each other between stores. Otherwise, and
// for the halves themselves, the copy is the C library's, which the sanitizers see whole.
#include <ntddk.h>

#include <cstring>

#include "nt/sched/sched.hpp"

namespace {

void CopyInHalves(UCHAR* to, const UCHAR* from, SIZE_T length, bool overlapping) {
    const SIZE_T low = length / 2;
    // Overlapping ranges are copied in the order that reads every byte before it is overwritten:
    // the low half first when the destination lies below the source, the high half first else.
    const bool lowFirst = !overlapping || to <= from;
    const SIZE_T firstAt = lowFirst ? 0 : low;
    const SIZE_T firstLength = lowFirst ? low : length - low;
    const SIZE_T secondAt = lowFirst ? low : 0;
    const SIZE_T secondLength = length - firstLength;
    std::memmove(to + firstAt, from + firstAt, firstLength);
    vesk::nt::sched::Point(vesk::nt::sched::Site::SharedCopy);
    std::memmove(to + secondAt, from + secondAt, secondLength);
}

bool Splits(SIZE_T length) {
    return length > 1 && vesk::nt::sched::detail::installed.load(std::memory_order_acquire) != nullptr;
}

}  // namespace

extern "C" void* VeskKernelMemcpy(void* Destination, const void* Source, SIZE_T Length) {
    if (Splits(Length)) [[unlikely]] {
        CopyInHalves(static_cast<UCHAR*>(Destination), static_cast<const UCHAR*>(Source), Length, false);
        return Destination;
    }
    return std::memcpy(Destination, Source, Length);
}

extern "C" void* VeskKernelMemmove(void* Destination, const void* Source, SIZE_T Length) {
    if (Splits(Length)) [[unlikely]] {
        CopyInHalves(static_cast<UCHAR*>(Destination), static_cast<const UCHAR*>(Source), Length, true);
        return Destination;
    }
    return std::memmove(Destination, Source, Length);
}

// The entry an image calls for a stand-in routine of the same calling convention: the routine's
// own arguments and result, after realigning the stack. Code built for Windows keeps the stack
// 4-byte aligned only, and gcc's code for i386 assumes 16: realigning in each routine where gcc
// thinks it needs it (-mstackrealign) is not enough, since AddressSanitizer's frames, which gcc
// does not realign, then land off their shadow and report stores to the routine's own locals.
// Realigned once at the entry, everything below runs as gcc assumes. i386 only.
#pragma once

#include <ntddk.h>

#define VESK_IMAGE_ENTRY __attribute__((force_align_arg_pointer))

namespace vesk::image {

template <auto Routine, typename Type = decltype(Routine)>
struct AlignedEntry;

template <auto Routine, typename R, typename... A>
struct AlignedEntry<Routine, R(NTAPI*)(A...)> {
    static R NTAPI VESK_IMAGE_ENTRY Call(A... arguments) { return Routine(arguments...); }
};

}  // namespace vesk::image

// The entry an image calls for a stand-in routine of the same calling convention: the routine's
// own arguments and result, after realigning the stack. Code built for Windows keeps the stack
// 4-byte aligned only, and gcc's code for i386 assumes 16: realigning in each routine where gcc
// thinks it needs it (-mstackrealign) is not enough, since AddressSanitizer's frames, which gcc
// does not realign, then land off their shadow and report stores to the routine's own locals.
// Realigned once at the entry, everything below runs as gcc assumes. One form per convention the
// platform's exports use: stdcall (NTAPI), fastcall (FASTCALL) and the C library's cdecl. i386 only.
#pragma once

#include <ntddk.h>

#include "nt/core/entry_caller.hpp"

#define VESK_IMAGE_ENTRY __attribute__((force_align_arg_pointer))

namespace vesk::image {

// RecordsCaller: the routine asks who called it (nt/core/entry_caller.hpp); the entry passes the
// image's return address on, so that each call site of the image stays a site of its own.
template <auto Routine, bool RecordsCaller = false, typename Type = decltype(Routine)>
struct AlignedEntry;

template <auto Routine, bool RecordsCaller, typename R, typename... A>
struct AlignedEntry<Routine, RecordsCaller, R(NTAPI*)(A...)> {
    static R NTAPI VESK_IMAGE_ENTRY Call(A... arguments) {
        if constexpr (RecordsCaller) nt::caller::SetFromEntry(__builtin_return_address(0));
        return Routine(arguments...);
    }
};

template <auto Routine, bool RecordsCaller, typename R, typename... A>
struct AlignedEntry<Routine, RecordsCaller, R(FASTCALL*)(A...)> {
    static R FASTCALL VESK_IMAGE_ENTRY Call(A... arguments) {
        if constexpr (RecordsCaller) nt::caller::SetFromEntry(__builtin_return_address(0));
        return Routine(arguments...);
    }
};

template <auto Routine, bool RecordsCaller, typename R, typename... A>
struct AlignedEntry<Routine, RecordsCaller, R (*)(A...)> {
    static R VESK_IMAGE_ENTRY Call(A... arguments) {
        if constexpr (RecordsCaller) nt::caller::SetFromEntry(__builtin_return_address(0));
        return Routine(arguments...);
    }
};

}  // namespace vesk::image

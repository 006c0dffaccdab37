// Interlocked operations (sequentially consistent) and the no-fence shared-field helpers (relaxed,
// untorn). Both are atomics on the caller's own field through std::atomic_ref, so ThreadSanitizer
// sees what is intended, and each is a point where the seeded scheduler may switch.
#include "nt/sched/sched.hpp"

#include <ntddk.h>

#include <atomic>

using vesk::nt::sched::Point;
using vesk::nt::sched::Site;

namespace {

// The driver's fields are plain objects reached through volatile pointers.
template <typename T>
std::atomic_ref<T> Field(T const volatile* field) {
    return std::atomic_ref<T>(const_cast<T&>(*field));
}

// The field a point's operation touches, for the scheduler.
const void* Where(const volatile void* field) { return const_cast<const void*>(field); }

// Wraps modulo 2^32 as the processor does, without signed overflow.
LONG Add(LONG a, LONG b) { return static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b)); }

}  // namespace

extern "C" LONG FASTCALL InterlockedIncrement(LONG volatile* Addend) {
    Point(Site::Interlocked, Where(Addend));
    return Add(Field(Addend).fetch_add(1), 1);
}

extern "C" LONG FASTCALL InterlockedDecrement(LONG volatile* Addend) {
    Point(Site::Interlocked, Where(Addend));
    return Add(Field(Addend).fetch_sub(1), -1);
}

extern "C" LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value) {
    Point(Site::Interlocked, Where(Target));
    return Field(Target).exchange(Value);
}

extern "C" LONG FASTCALL InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    Point(Site::Interlocked, Where(Addend));
    return Field(Addend).fetch_add(Value);
}

extern "C" LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    Point(Site::Interlocked, Where(Destination));
    LONG expected = Comparand;
    Field(Destination).compare_exchange_strong(expected, Exchange);
    return expected;  // the value found, whether or not it was replaced
}

#if __SIZEOF_POINTER__ != 4
// On a 32-bit build these are the LONG exchanges above, under macros.
extern "C" PVOID NTAPI InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    Point(Site::Interlocked, Where(Target));
    return Field(Target).exchange(Value);
}

extern "C" PVOID NTAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                        PVOID Comparand) {
    Point(Site::Interlocked, Where(Destination));
    PVOID expected = Comparand;
    Field(Destination).compare_exchange_strong(expected, Exchange);
    return expected;
}
#endif

extern "C" BOOLEAN NTAPI ReadBooleanNoFence(BOOLEAN const volatile* Source) {
    Point(Site::SharedRead, Where(Source));
    return Field(Source).load(std::memory_order_relaxed);
}

extern "C" VOID NTAPI WriteBooleanNoFence(BOOLEAN volatile* Destination, BOOLEAN Value) {
    Point(Site::SharedWrite, Where(Destination));
    Field(Destination).store(Value, std::memory_order_relaxed);
}

extern "C" PVOID NTAPI ReadPointerNoFence(PVOID const volatile* Source) {
    Point(Site::SharedRead, Where(Source));
    return Field(Source).load(std::memory_order_relaxed);
}

extern "C" VOID NTAPI WritePointerNoFence(PVOID volatile* Destination, PVOID Value) {
    Point(Site::SharedWrite, Where(Destination));
    Field(Destination).store(Value, std::memory_order_relaxed);
}

extern "C" LONG NTAPI ReadNoFence(LONG const volatile* Source) {
    Point(Site::SharedRead, Where(Source));
    return Field(Source).load(std::memory_order_relaxed);
}

extern "C" VOID NTAPI WriteNoFence(LONG volatile* Destination, LONG Value) {
    Point(Site::SharedWrite, Where(Destination));
    Field(Destination).store(Value, std::memory_order_relaxed);
}

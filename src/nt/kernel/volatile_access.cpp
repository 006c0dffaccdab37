// The driver's volatile accesses under ThreadSanitizer. The driver shares a few flags without a
// lock and reads and writes them through volatile accesses, which the processor does whole. Its
// units are built with --param=tsan-distinguish-volatile=1, so every such access calls one of
// these instead of the plain-access hook: each is then an atomic access in the race detector's
// eyes (intended, never reported) and a point where the seeded scheduler may switch. The access
// itself is still the driver's own instruction, right after the hook returns.
#if defined(__SANITIZE_THREAD__)

#include <cstdint>

#include "nt/sched/sched.hpp"

using vesk::nt::sched::Point;
using vesk::nt::sched::Site;

namespace {

template <typename T>
void AtomicRead(void* address) {
    Point(Site::SharedRead, address);
    (void)__atomic_load_n(static_cast<T*>(address), __ATOMIC_RELAXED);
}

// An atomic read-modify-write that changes nothing stands for the store that follows.
template <typename T>
void AtomicWrite(void* address) {
    Point(Site::SharedWrite, address);
    (void)__atomic_fetch_add(static_cast<T*>(address), T{0}, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {
void __tsan_volatile_read1(void* address) { AtomicRead<std::uint8_t>(address); }
void __tsan_volatile_read2(void* address) { AtomicRead<std::uint16_t>(address); }
void __tsan_volatile_read4(void* address) { AtomicRead<std::uint32_t>(address); }
void __tsan_volatile_read8(void* address) { AtomicRead<std::uint64_t>(address); }
void __tsan_volatile_write1(void* address) { AtomicWrite<std::uint8_t>(address); }
void __tsan_volatile_write2(void* address) { AtomicWrite<std::uint16_t>(address); }
void __tsan_volatile_write4(void* address) { AtomicWrite<std::uint32_t>(address); }
void __tsan_volatile_write8(void* address) { AtomicWrite<std::uint64_t>(address); }
}

#endif  // __SANITIZE_THREAD__

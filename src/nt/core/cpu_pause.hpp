// The processor's spin-wait hint, for loops that poll a word another core is about to change.
#pragma once

namespace vesk::nt {

inline void CpuPause() noexcept {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // namespace vesk::nt

#include "nt/core/short_lock.hpp"

#include <string>

#include "nt/core/verifier.hpp"

namespace vesk::nt {

void RequireNoShortLockHeld(const char* what) {
    const unsigned held = ShortLock::HeldByThisThread();
    if (held == 0) [[likely]] return;
    verifier::Report("short-lock.held-across-a-block",
                     std::string(what) + " with " + std::to_string(held) + " short lock(s) held by the thread");
}

}  // namespace vesk::nt

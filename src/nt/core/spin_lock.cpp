// Spin locks in the KSPIN_LOCK word: a compare-and-swap from 0 to the thread's token to take it,
// a release store of 0 to give it back. The verifier's rules run before the word is touched;
// with the verifier's checks off only the word and the IRQL change, and nothing is tracked.
#include "nt/core/spin_lock.hpp"

#include "nt/core/format.hpp"
#include "nt/core/irql.hpp"
#include "nt/core/lock_uses.hpp"
#include "nt/core/verifier.hpp"
#include "nt/sched/sched.hpp"

#include <atomic>

namespace vesk::nt::spin {
namespace {

using Word = std::atomic_ref<KSPIN_LOCK>;

[[gnu::cold, gnu::noinline]] void ReportBadAddress(PKSPIN_LOCK lock, const char* call) {
    verifier::Report("lock.bad-address",
                     Format("%s given %p, which is not an aligned KSPIN_LOCK", call, static_cast<void*>(lock)));
}

inline bool UsableAddress(PKSPIN_LOCK lock, const char* call) {
    if (lock == nullptr || reinterpret_cast<std::uintptr_t>(lock) % Word::required_alignment != 0) [[unlikely]] {
        ReportBadAddress(lock, call);
        return false;
    }
    return true;
}

void TakeWord(PKSPIN_LOCK lock) noexcept {
    Word word(*lock);
    const KSPIN_LOCK token = locks::ThreadToken();
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, token, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        while (word.load(std::memory_order_relaxed) != 0) {
            sched::SpinUntil(lock, [&word] { return word.load(std::memory_order_relaxed) == 0; });
        }
    }
}

void GiveWord(const void* lock) noexcept {
    Word(*static_cast<KSPIN_LOCK*>(const_cast<void*>(lock))).store(0, std::memory_order_release);
}

[[gnu::cold, gnu::noinline]] void ReportAboveDispatch(const char* call) {
    verifier::Report("lock.acquire-above-dispatch",
                     Format("%s at IRQL %u: spin locks are taken at DISPATCH_LEVEL or below", call,
                            unsigned{CurrentIrql()}));
}

// The rules shared by both acquires; false when the lock must not be taken.
inline bool CheckedAcquire(PKSPIN_LOCK lock, locks::Kind kind, const char* call) {
    if (CurrentIrql() > DISPATCH_LEVEL) [[unlikely]] {
        ReportAboveDispatch(call);
    }
    return locks::CheckAcquire(lock, kind, call);
}

[[gnu::cold, gnu::noinline]] void ReportNotHeld(PKSPIN_LOCK lock, const char* call) {
    KSPIN_LOCK owner = Word(*lock).load(std::memory_order_relaxed);
    verifier::Report("lock.release-not-held",
                     Format("%s: %s is %s", call, locks::DescribeLock(lock).c_str(),
                            owner == 0 ? "not held" : "held by another thread"));
}

// Where the thread holds `lock` among its held locks, or locks::kNotHeld after the report (an
// unusable address, or a lock the thread does not hold).
inline std::size_t CheckedRelease(PKSPIN_LOCK lock, const char* call) {
    if (!UsableAddress(lock, call)) return locks::kNotHeld;
    const std::size_t at = locks::HeldAt(lock);
    if (at == locks::kNotHeld) [[unlikely]] ReportNotHeld(lock, call);
    return at;
}

[[gnu::cold, gnu::noinline]] void ReportReleaseRaises(PKSPIN_LOCK lock, KIRQL newIrql, KIRQL current,
                                                    const char* call) {
    verifier::Report("lock.release-raises-irql",
                     Format("%s: releasing %s to IRQL %u from IRQL %u would raise the IRQL", call,
                            locks::DescribeLock(lock).c_str(), unsigned{newIrql}, unsigned{current}));
}

[[gnu::cold, gnu::noinline]] void ReportReleaseBelowDispatch(PKSPIN_LOCK lock, KIRQL newIrql, const char* call) {
    verifier::Report("lock.release-below-dispatch-while-held",
                     Format("%s: releasing %s to IRQL %u while the thread still holds another spin lock", call,
                            locks::DescribeLock(lock).c_str(), unsigned{newIrql}));
}

}  // namespace

void Initialize(PKSPIN_LOCK lock, const char* call) noexcept {
    if (!UsableAddress(lock, call)) {
        return;
    }
    Word(*lock).store(0, std::memory_order_relaxed);
    locks::ForgetOrder(lock);
    locks::ForgetUses(lock);
}

KIRQL Acquire(PKSPIN_LOCK lock, locks::Kind kind, const char* call) noexcept {
    // The cancel spin lock's holder also writes the cancel fields of an IRP, which no point names.
    sched::Point(sched::Site::SpinAcquire, kind == locks::Kind::Cancel ? nullptr : lock);
    const KIRQL old = CurrentIrql();
    if (!verifier::ChecksOn()) [[unlikely]] {
        if (old < DISPATCH_LEVEL) SetCurrentIrql(DISPATCH_LEVEL);
        TakeWord(lock);
        return old;
    }
    if (!UsableAddress(lock, call)) {
        return old;
    }
    const bool take = CheckedAcquire(lock, kind, call);
    if (old < DISPATCH_LEVEL) {
        SetCurrentIrql(DISPATCH_LEVEL);
    }
    if (take) {
        TakeWord(lock);
        locks::NoteAcquired(lock, kind);
    }
    return old;
}

void AcquireAtDpcLevel(PKSPIN_LOCK lock, locks::Kind kind, const char* call) noexcept {
    sched::Point(sched::Site::SpinAcquire, lock);
    if (!verifier::ChecksOn()) [[unlikely]] {
        TakeWord(lock);
        return;
    }
    if (!UsableAddress(lock, call)) {
        return;
    }
    if (CurrentIrql() < DISPATCH_LEVEL) {
        verifier::Report("lock.dpc-acquire-below-dispatch",
                         Format("%s at IRQL %u: the caller must already be at DISPATCH_LEVEL", call,
                                unsigned{CurrentIrql()}));
    }
    if (CheckedAcquire(lock, kind, call)) {
        TakeWord(lock);
        locks::NoteAcquired(lock, kind);
    }
}

void Release(PKSPIN_LOCK lock, KIRQL newIrql, const char* call) noexcept {
    sched::Point(sched::Site::SpinRelease, lock);
    if (!verifier::ChecksOn()) [[unlikely]] {
        GiveWord(lock);
        SetCurrentIrql(newIrql);
        sched::Point(sched::Site::SpinRelease, lock);
        return;
    }
    const std::size_t at = CheckedRelease(lock, call);
    if (at == locks::kNotHeld) {
        return;
    }
    const KIRQL current = CurrentIrql();
    const bool raises = newIrql > current;
    bool reported = false;
    if (raises) [[unlikely]] {
        ReportReleaseRaises(lock, newIrql, current, call);
        reported = true;
    } else if (newIrql < DISPATCH_LEVEL && locks::HeldCount() > 1) [[unlikely]] {
        ReportReleaseBelowDispatch(lock, newIrql, call);
        reported = true;
    }
    GiveWord(lock);
    // What a report's handler did is not assumed: after one the lock is looked up again.
    if (reported) [[unlikely]] {
        locks::NoteReleased(lock);
    } else {
        locks::NoteReleasedAt(at);
    }
    if (!raises) {
        SetCurrentIrql(newIrql);
    }
    // A spinner may take the lock the moment it is free, while this thread goes on.
    sched::Point(sched::Site::SpinRelease, lock);
}

void ReleaseFromDpcLevel(PKSPIN_LOCK lock, const char* call) noexcept {
    sched::Point(sched::Site::SpinRelease, lock);
    if (!verifier::ChecksOn()) [[unlikely]] {
        GiveWord(lock);
        sched::Point(sched::Site::SpinRelease, lock);
        return;
    }
    const std::size_t at = CheckedRelease(lock, call);
    if (at == locks::kNotHeld) {
        return;
    }
    GiveWord(lock);
    locks::NoteReleasedAt(at);
    sched::Point(sched::Site::SpinRelease, lock);
}

void AbandonHeld() noexcept { locks::AbandonHeld(&GiveWord); }

}  // namespace vesk::nt::spin

// Fault plans. While a plan is set, every allocation asks ShouldFail under one mutex, so plans
// count calls in the order they happen; with the seeded scheduler that order, and so every
// injected failure, is fixed by the seed. With no plan set, a call site this thread has already
// seen recorded answers from the thread's own cache without the mutex: nothing is counted then,
// and every site still reaches the shared list on its first call.
#include "nt/core/faults.hpp"

#include "nt/core/teardown.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace vesk::nt::faults {
namespace {

enum class PlanKind : std::uint8_t { None, Nth, Probability, CallSiteOccurrence };

struct Plan {
    PlanKind kind = PlanKind::None;
    Site site = Site::Pool;        // Nth
    CallSite callSite{};           // CallSiteOccurrence
    unsigned target = 0;           // Nth, CallSiteOccurrence: the call to fail, 1-based
    unsigned calls = 0;            // matching calls so far
    std::uint64_t random = 0;      // Probability: generator state
    double probability = 0;
};

struct State {
    std::mutex mutex;
    Plan plan;
    unsigned injected = 0;
    std::vector<CallSite> seen;
};

State& TheState() {
    static State state;
    return state;
}

// Written under the state's mutex; read without it by the fast path.
std::atomic<bool> g_planned{false};             // a plan other than None is set
std::atomic<std::uint64_t> g_seenGeneration{1};  // changes whenever the seen list is emptied

// Call sites this thread knows to be in the seen list of generation `generation`: an open-address
// table keyed by the site, so that a lookup usually reads one entry. It is emptied when half full
// (every site then reaches the shared list once more) and when the generation changes.
struct SeenCache {
    static constexpr unsigned kBits = 5;
    static constexpr std::size_t kSize = std::size_t{1} << kBits;
    std::uint64_t generation = 0;
    std::array<CallSite, kSize> sites{};
    std::array<bool, kSize> filled{};
    std::size_t used = 0;

    static std::size_t Home(const CallSite& here) noexcept {
        const std::uint64_t key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(here.caller)) ^
                                  (static_cast<std::uint64_t>(here.site) << 1);
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
    }

    bool Holds(const CallSite& here, std::uint64_t current) const noexcept {
        if (generation != current) return false;
        for (std::size_t i = Home(here);; i = (i + 1) % kSize) {
            if (!filled[i]) return false;
            if (sites[i] == here) return true;
        }
    }
    void Add(const CallSite& here, std::uint64_t current) noexcept {
        if (generation != current || used == kSize / 2) {
            generation = current;
            filled.fill(false);
            used = 0;
        }
        std::size_t i = Home(here);
        while (filled[i]) {
            if (sites[i] == here) return;
            i = (i + 1) % kSize;
        }
        sites[i] = here;
        filled[i] = true;
        ++used;
    }
};

thread_local SeenCache t_seen;

// splitmix64: small, fast and fully determined by its seed.
std::uint64_t NextRandom(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void CheckSite(Site site) {
    if (site >= Site::Count) {
        throw std::invalid_argument("faults: no such allocation site");
    }
}

void SetPlan(const Plan& plan) {
    State& state = TheState();
    std::lock_guard guard(state.mutex);
    state.plan = plan;
    state.injected = 0;
    g_planned.store(plan.kind != PlanKind::None, std::memory_order_release);
}

bool Decide(Plan& plan, Site site, const void* caller) noexcept {
    switch (plan.kind) {
        case PlanKind::None:
            return false;
        case PlanKind::Nth:
            return site == plan.site && ++plan.calls == plan.target;
        case PlanKind::Probability: {
            constexpr double kScale = 1.0 / static_cast<double>(1ULL << 53);
            return static_cast<double>(NextRandom(plan.random) >> 11) * kScale < plan.probability;
        }
        case PlanKind::CallSiteOccurrence:
            return plan.callSite == CallSite{site, caller} && ++plan.calls == plan.target;
    }
    return false;
}

// A plan belongs to the machine it was made for.
[[maybe_unused]] const bool registered = teardown::Register({
    .name = "faults",
    .start = {},
    .check = {},
    .stop = [] { Clear(); },
});

}  // namespace

const char* SiteName(Site site) noexcept {
    switch (site) {
        case Site::Pool:
            return "pool";
        case Site::Mdl:
            return "mdl";
        case Site::MdlMapping:
            return "mdl-mapping";
        case Site::Packet:
            return "packet";
        case Site::PacketPool:
            return "packet-pool";
        case Site::Count:
            break;
    }
    return "unknown";
}

namespace {

// A call that needs the shared state: a plan is set, or this thread has not yet seen the site.
[[gnu::noinline]] bool ShouldFailShared(const CallSite here) noexcept {
    const Site site = here.site;
    const void* caller = here.caller;
    State& state = TheState();
    std::lock_guard guard(state.mutex);
    if (std::find(state.seen.begin(), state.seen.end(), here) == state.seen.end()) {
        state.seen.push_back(here);
    }
    if (state.plan.kind == PlanKind::None) {
        t_seen.Add(here, g_seenGeneration.load(std::memory_order_relaxed));
    }
    if (!Decide(state.plan, site, caller)) {
        return false;
    }
    ++state.injected;
    return true;
}

}  // namespace

bool ShouldFail(Site site, const void* caller) noexcept {
    const CallSite here{site, caller};
    if (!g_planned.load(std::memory_order_acquire) &&
        t_seen.Holds(here, g_seenGeneration.load(std::memory_order_acquire))) [[likely]] {
        return false;
    }
    return ShouldFailShared(here);
}

void FailNth(Site site, unsigned nth) {
    CheckSite(site);
    if (nth == 0) {
        throw std::invalid_argument("faults::FailNth: calls are counted from 1");
    }
    SetPlan({.kind = PlanKind::Nth, .site = site, .target = nth});
}

void FailWithProbability(std::uint64_t seed, double p) {
    if (!(p >= 0.0 && p <= 1.0)) {
        throw std::invalid_argument("faults::FailWithProbability: p must be in [0, 1]");
    }
    SetPlan({.kind = PlanKind::Probability, .random = seed, .probability = p});
}

void FailCallSite(CallSite site, unsigned occurrence) {
    CheckSite(site.site);
    if (occurrence == 0) {
        throw std::invalid_argument("faults::FailCallSite: occurrences are counted from 1");
    }
    SetPlan({.kind = PlanKind::CallSiteOccurrence, .callSite = site, .target = occurrence});
}

void Clear() noexcept {
    State& state = TheState();
    std::lock_guard guard(state.mutex);
    state.plan = Plan{};
    g_planned.store(false, std::memory_order_release);
}

std::vector<CallSite> SeenCallSites() {
    State& state = TheState();
    std::lock_guard guard(state.mutex);
    return state.seen;
}

void ResetSeen() noexcept {
    State& state = TheState();
    std::lock_guard guard(state.mutex);
    state.seen.clear();
    g_seenGeneration.fetch_add(1, std::memory_order_acq_rel);
}

unsigned InjectedCount() noexcept {
    State& state = TheState();
    std::lock_guard guard(state.mutex);
    return state.injected;
}

}  // namespace vesk::nt::faults

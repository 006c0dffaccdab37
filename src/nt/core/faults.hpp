// Faults on demand: every allocation the driver can see fail asks here first. A plan fails calls
// by site kind and count, by a seeded probability, or one distinct call site at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::nt::faults {

enum class Site : std::uint8_t {
    Pool,            // ExAllocatePoolWithTag
    Mdl,             // IoAllocateMdl
    MdlMapping,      // MmMapLockedPagesSpecifyCache
    Packet,          // NdisAllocatePacket
    PacketPool,      // NdisAllocatePacketPool
    Count
};

const char* SiteName(Site site) noexcept;

// A distinct place that allocates: the kind and the driver's return address.
struct CallSite {
    Site site;
    const void* caller;
    bool operator==(const CallSite&) const = default;
};

// Asked by every allocation; true means fail this one. `caller` is the return address of the
// platform call (the driver code that made it).
bool ShouldFail(Site site, const void* caller) noexcept;

// Plans. Each replaces the previous one; Clear() removes it, and so does the end of a machine.
// Values that cannot name a call (nth or occurrence 0, p outside [0, 1]) throw
// std::invalid_argument.
void FailNth(Site site, unsigned nth);                    // the nth call of that kind from now (1-based)
void FailWithProbability(std::uint64_t seed, double p);  // every kind, seeded
void FailCallSite(CallSite site, unsigned occurrence = 1);  // that site's nth call from now
void Clear() noexcept;

// Distinct call sites seen since the last ResetSeen(), in order of first appearance.
std::vector<CallSite> SeenCallSites();
void ResetSeen() noexcept;
unsigned InjectedCount() noexcept;  // failures injected since the last plan was set

}  // namespace vesk::nt::faults

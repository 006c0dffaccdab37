#include "support/leaks.hpp"

#include "ndis/control.hpp"
#include "nt/core/pool.hpp"
#include "nt/io/close_worker.hpp"
#include "nt/io/requests.hpp"
#include "support/check.hpp"
#include "vesx.h"

namespace vesk::fuzz {

Baseline TakeBaseline() {
    return Baseline{nt::pool::OutstandingBlocks(VESX_POOL_TAG), ndis::AllocatedPacketPools()};
}

void ExpectNothingLeft(const Baseline& baseline) {
    nt::io::WaitForCloses();
    const std::size_t blocks = nt::pool::OutstandingBlocks(VESX_POOL_TAG);
    VESK_FUZZ_CHECK(blocks == baseline.driverBlocks,
                    "%zu pool blocks tagged \"Ddk \" are out, %zu after loading", blocks,
                    baseline.driverBlocks);
    const nt::io::Census census = nt::io::Outstanding();
    VESK_FUZZ_CHECK(census.handles == 0, "%zu handles are still open", census.handles);
    VESK_FUZZ_CHECK(census.files == 0, "%zu file objects are left", census.files);
    VESK_FUZZ_CHECK(census.irps == 0, "%zu IRPs are left", census.irps);
    VESK_FUZZ_CHECK(census.mdls == 0, "%zu MDLs are left", census.mdls);
    VESK_FUZZ_CHECK(ndis::AllocatedPackets() == 0, "%zu packets are out", ndis::AllocatedPackets());
    VESK_FUZZ_CHECK(ndis::AllocatedPacketPools() == baseline.packetPools,
                    "%zu packet pools are out, %zu after loading", ndis::AllocatedPacketPools(),
                    baseline.packetPools);
    VESK_FUZZ_CHECK(ndis::OpenBindings() == 0, "%zu bindings are still open", ndis::OpenBindings());
}

}  // namespace vesk::fuzz

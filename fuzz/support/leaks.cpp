/*
 * Snapshots what the loaded driver holds and, after an input, reads the same counts again. Pool
 * blocks and packet pools are measured against the snapshot because a loaded driver may keep some;
 * the other counts must be zero.
 */
#include "support/leaks.hpp"

#include "ndis/control.hpp"
#include "support/check.hpp"
#include "testbench/bench.hpp"

namespace vesk::fuzz {

Baseline TakeBaseline() {
    return Baseline{testbench::driver::PoolBlocksInUse(), ndis::AllocatedPacketPools()};
}

void ExpectNothingLeft(const Baseline& baseline) {
    // A close still queued holds its resources, so counting before the worker is done would report
    // a false leak.
    testbench::WaitForCloses();
    const std::size_t blocks = testbench::driver::PoolBlocksInUse();
    // Fewer blocks fail too: with 5 after loading, both 4 and 6 abort.
    VESK_FUZZ_CHECK(blocks == baseline.driverBlocks,
                    "%zu pool blocks tagged \"Ddk \" are out, %zu after loading", blocks,
                    baseline.driverBlocks);
    const testbench::Census census = testbench::Outstanding();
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

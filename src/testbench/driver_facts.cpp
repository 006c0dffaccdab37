/*
 * Ties the constants tests use to the driver's private header at compile time, and takes the
 * record sizes from the structures themselves, so a mismatch stops the build.
 */
#include "testbench/driver_facts.hpp"

#include "nt/core/pool.hpp"
#include "vesx.h"

namespace vesk::testbench::driver {

static_assert(kPoolTag == VESX_POOL_TAG);
static_assert(kEthernetHeaderSize == ETHERNET_HEADER_SIZE);
static_assert(kPacketPoolSize == PACKET_POOL_SIZE);
static_assert(kRequestBlockCount == REQUEST_BLOCK_COUNT);

const std::size_t kOpenContextSize = sizeof(OPEN_CONTEXT);
const std::size_t kPacketReservedSize = sizeof(PACKET_RESERVED);

std::size_t PoolBlocksInUse() { return nt::pool::OutstandingBlocks(VESX_POOL_TAG); }

}  // namespace vesk::testbench::driver

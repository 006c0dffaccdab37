// The test-only copy of the driver's receive routines (planted_receive.cpp) replaces the driver's
// own in this program. It counts ReadsCompleted with a plain update (ThreadSanitizer sees plain
// accesses only, not the driver's untorn stores), and a test may plant one fault in it.
#pragma once

namespace vesk::tsan_test {

enum class Plant {
    None,                          // the driver's locking: the count is made under PoolLock
    CounterOutsideItsLock,         // TransferDataComplete counts after releasing PoolLock
    AddressCopiedWithoutReadLock,  // the receive filter copies StationAddress without ReadLock
};

// Read by the copy on every call; set only while no machine runs.
extern Plant planted;

}  // namespace vesk::tsan_test

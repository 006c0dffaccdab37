// Helpers for the write and control scenarios: frames, OID buffers, a reference on a handle's file
// object through which requests still reach the driver after its last handle is closed, a view of
// a handle's driver record, and a lean adapter that counts what it is sent without keeping copies.
#pragma once

#include <ndis.h>
#include <ntddk.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "adapters/counting/counting_adapter.hpp"
#include "client/client.hpp"
#include "ndis/adapter.hpp"
#include "testbench/bench.hpp"
#include "testbench/driver_record.hpp"
#include "testbench/held_file.hpp"
#include "testbench/vesk_client.hpp"
#include "vesx.h"

namespace vesk::control_test {

using testbench::MacAddress;

inline constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr MacAddress kStationA{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr MacAddress kStationB{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
inline constexpr MacAddress kStranger{0x02, 0x99, 0x88, 0x77, 0x66, 0x55};

// A frame of `length` bytes: destination, source, type 0x0800, then a pattern that depends on
// `seed` (cut short when `length` is under 14).
std::vector<std::uint8_t> Frame(const MacAddress& destination, const MacAddress& source, std::size_t length,
                                std::uint8_t seed = 0);

// An OID_BUFFER of `size` bytes: Oid, Length, then `data` and `fill` up to the end.
std::vector<std::uint8_t> OidBuffer(ULONG oid, ULONG length, std::size_t size, std::span<const std::uint8_t> data = {},
                                    std::uint8_t fill = 0xA5);
ULONG LengthField(std::span<const std::uint8_t> oidBuffer);

// The statistics as the 28 bytes of the reply read them.
OPEN_STATISTICS StatisticsFrom(std::span<const std::uint8_t> reply);

// Polls `condition` until it holds; false when it still does not after a minute, so that a fault
// fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& condition);

// The driver's record of an open handle (its file object's FsContext), and what a test reads of
// it once the handle's requests have completed: the blocks on RequestFreeList and the holds on
// the pending gate (which a completion gives back just after it has completed its request).
using vesk::testbench::ContextOf;
std::size_t FreeRequestBlocks(POPEN_CONTEXT open);
LONG PendingHolds(POPEN_CONTEXT open);

using adapters::CountingAdapter;

// A bench whose handles bind to a CountingAdapter "count0" instead of the scripted adapter.
struct CountedBench {
    static testbench::BenchOptions Options() {
        testbench::BenchOptions options;
        options.nicBinding = u"count0";
        options.adapter.reset();
        return options;
    }
    testbench::Bench bench_{Options()};
    std::unique_ptr<CountingAdapter> adapter_ = CountingAdapter::Create([] {
        adapters::CountingAdapterOptions options;
        options.adapter.deviceName = u"\\Device\\count0";
        options.keepRequestAddresses = true;  // the request-block tests follow each block
        return options;
    }());
};

}  // namespace vesk::control_test

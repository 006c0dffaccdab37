// Which driver runs: with VESK_DRIVER_IMAGE set, every suite of this program must be running the
// image, not the linked driver; without it, the linked driver.
#include <gtest/gtest.h>
#include <ntddk.h>

#include <cstdlib>

#include "testbench/bench.hpp"
#include "vesx.h"

namespace vesk::driver_test {
namespace {

TEST(WhichDriver, TheDriverRunsFromTheImageExactlyWhenVeskDriverImageNamesOne) {
    testbench::Bench bench;
    const PDRIVER_OBJECT driver = bench.Driver();
    ASSERT_NE(driver, nullptr);
    const auto range = bench.DriverImageRange();
    if (testbench::DriverImagePath({}).empty()) {
        EXPECT_FALSE(range.has_value());
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], &DispatchCreate);
        return;
    }
    ASSERT_TRUE(range.has_value()) << "VESK_DRIVER_IMAGE is set, but the linked driver runs";
    EXPECT_TRUE(range->Holds(reinterpret_cast<const void*>(driver->DriverInit)));
    const PDRIVER_DISPATCH ours[] = {driver->MajorFunction[IRP_MJ_CREATE], driver->MajorFunction[IRP_MJ_CLOSE],
                                     driver->MajorFunction[IRP_MJ_READ],   driver->MajorFunction[IRP_MJ_WRITE],
                                     driver->MajorFunction[IRP_MJ_CLEANUP],
                                     driver->MajorFunction[IRP_MJ_DEVICE_CONTROL]};
    for (const PDRIVER_DISPATCH routine : ours) {
        EXPECT_TRUE(range->Holds(reinterpret_cast<const void*>(routine)));
    }
    EXPECT_TRUE(range->Holds(reinterpret_cast<const void*>(driver->DriverUnload)));
}

}  // namespace
}  // namespace vesk::driver_test

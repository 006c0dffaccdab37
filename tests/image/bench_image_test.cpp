// The test bench running the built vesk.sys from its image: the driver's routines are the image's,
// a handle works through it, each load maps the image afresh, and the unload unmaps it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "image/image_bytes.hpp"
#include "image/load/loaded_image.hpp"
#include "nt/core/special_pool.hpp"
#include "testbench/bench.hpp"

namespace vesk::imagetest {
namespace {

const std::string kMapping = image::LoadedImage::MappingName("vesk.sys");

testbench::BenchOptions FromTheImage() {
    testbench::BenchOptions options;
    options.driverImage = VESK_DRIVER_IMAGE;
    return options;
}

TEST(BenchImage, TheDriverRunsFromItsImageWithSpecialPoolAndIsUnmappedAfterEachUnload) {
    testbench::Bench bench(FromTheImage());
    EXPECT_TRUE(nt::pool::special::Enabled());
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        ASSERT_EQ(bench.Load(), STATUS_SUCCESS);
        const auto range = bench.DriverImageRange();
        ASSERT_TRUE(range.has_value());
        ASSERT_EQ(MappingsNamed(kMapping).front().start, range->base);
        EXPECT_TRUE(range->Holds(reinterpret_cast<const void*>(bench.Driver()->MajorFunction[IRP_MJ_CREATE])));
        {
            auto handle = bench.Open();  // through the image's create, cleanup and close
        }
        ASSERT_EQ(bench.Unload(), STATUS_SUCCESS);
        EXPECT_FALSE(bench.DriverImageRange().has_value());
        EXPECT_TRUE(MappingsNamed(kMapping).empty()) << "the image is still mapped after the unload";
    }
}

TEST(BenchImage, AnImageThatCannotBeLoadedIsAClearErrorAndLoadsNothing) {
    testbench::BenchOptions options;
    options.driverImage = "/nonexistent/vesk.sys";
    options.loadDriver = false;
    testbench::Bench bench(options);
    try {
        (void)bench.Load();
        ADD_FAILURE() << "a missing image loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("/nonexistent/vesk.sys"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(bench.Loaded());
    EXPECT_TRUE(MappingsNamed(kMapping).empty());
}

}  // namespace
}  // namespace vesk::imagetest

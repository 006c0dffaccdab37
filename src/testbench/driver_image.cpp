#include "testbench/driver_image.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "nt/core/special_pool.hpp"

#if defined(__i386__)
#include "image/load/loaded_image.hpp"
#endif

namespace vesk::testbench {

std::string DriverImagePath(const std::string& option) {
    if (!option.empty()) return option;
    const char* variable = std::getenv(kDriverImageVariable);
    return variable != nullptr ? std::string(variable) : std::string();
}

#if defined(__i386__)
namespace {

// The image special pool describes sites in: set while one is mapped, read by the fault handler
// (which must not lock), so plain atomics and a fixed name.
std::atomic<std::uintptr_t> describedBase{0};
std::atomic<std::size_t> describedSize{0};
char describedName[64];

void DescribeSite(const void* site, char* out, std::size_t length) {
    const std::uintptr_t base = describedBase.load(std::memory_order_acquire);
    const std::size_t size = describedSize.load(std::memory_order_acquire);
    const auto at = reinterpret_cast<std::uintptr_t>(site);
    if (base == 0 || at < base || at - base >= size) return;
    std::snprintf(out, length, "%s+0x%zx", describedName, static_cast<std::size_t>(at - base));
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct DriverImage::Mapped {
    image::LoadedImage image;
};

std::unique_ptr<DriverImage> DriverImage::Map(const std::string& path) {
    if (describedBase.load(std::memory_order_acquire) != 0) {
        throw std::runtime_error("a driver image is mapped already: " + path);
    }
    auto loaded = image::LoadedImage::Load(path);
    if (!loaded) throw std::runtime_error("the driver image cannot be loaded: " + loaded.message());
    auto mapped = std::make_unique<Mapped>(Mapped{std::move(loaded).value()});
    std::snprintf(describedName, sizeof describedName, "%s", BaseName(path).c_str());
    describedSize.store(mapped->image.Size(), std::memory_order_release);
    describedBase.store(mapped->image.Base(), std::memory_order_release);
    nt::pool::special::SetSiteDescriber(&DescribeSite);
    return std::unique_ptr<DriverImage>(new DriverImage(std::move(mapped)));
}

PDRIVER_INITIALIZE DriverImage::Entry() const noexcept { return mapped_->image.Entry(); }

ImageRange DriverImage::Range() const noexcept { return {mapped_->image.Base(), mapped_->image.Size()}; }

DriverImage::~DriverImage() {
    // Sites of blocks still kept by special pool may lie in the image: from here they are
    // described by address.
    describedBase.store(0, std::memory_order_release);
    describedSize.store(0, std::memory_order_release);
}

#else

struct DriverImage::Mapped {};

std::unique_ptr<DriverImage> DriverImage::Map(const std::string& path) {
    throw std::runtime_error(path + ": a driver image runs only in a 32-bit build (the x86 presets), not in this one");
}

PDRIVER_INITIALIZE DriverImage::Entry() const noexcept { return nullptr; }

ImageRange DriverImage::Range() const noexcept { return {}; }

DriverImage::~DriverImage() = default;

#endif

DriverImage::DriverImage(std::unique_ptr<Mapped> mapped) : mapped_(std::move(mapped)) {}

}  // namespace vesk::testbench

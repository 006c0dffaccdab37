// The driver run from its built image (vesk.sys) instead of the linked driver: where the bench
// finds the image's path, and the mapped image while the driver runs from it. While an image is
// mapped, special pool names an allocation site inside it as "<image>+0x<RVA>".
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::testbench {

// The environment variable every program on the test bench reads for an image to run.
inline constexpr const char* kDriverImageVariable = "VESK_DRIVER_IMAGE";

// `option` when it is not empty; else VESK_DRIVER_IMAGE when it is set and not empty; else empty
// (the linked driver).
std::string DriverImagePath(const std::string& option);

// Where an image lies in this process.
struct ImageRange {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    bool Holds(const void* address) const noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        return at >= base && at - base < size;
    }
};

// A driver image mapped for one load of the driver. Only one is mapped at a time.
class DriverImage {
public:
    // Maps the image at `path`; throws std::runtime_error naming the file and the cause (an image
    // in a 64-bit build, which cannot run it, is refused too).
    static std::unique_ptr<DriverImage> Map(const std::string& path);
    ~DriverImage();
    DriverImage(const DriverImage&) = delete;
    DriverImage& operator=(const DriverImage&) = delete;

    PDRIVER_INITIALIZE Entry() const noexcept;
    ImageRange Range() const noexcept;

    struct Mapped;

private:
    explicit DriverImage(std::unique_ptr<Mapped> mapped);
    std::unique_ptr<Mapped> mapped_;
};

}  // namespace vesk::testbench

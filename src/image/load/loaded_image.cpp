#include "image/load/loaded_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "image/load/export_table.hpp"
#include "image/pe/layout.hpp"
#include "image/pe/parse.hpp"

#if !defined(__i386__)
#error "images run only in the 32-bit build"
#endif

namespace vesk::image {
namespace {

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SystemError(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// A fresh mapping of the image's size, readable and writable until the protections are set. It is
// backed by a memory file named after the image, so that its pages say whose they are in
// /proc/self/maps. Unmapped when dropped, unless released to the image's owner.
class Mapping {
public:
    static Result<Mapping> Create(const std::string& name, std::size_t size) {
        const int fd = memfd_create(LoadedImage::MappingName(name).c_str(), MFD_CLOEXEC);
        if (fd < 0) return Error{SystemError("memfd_create")};
        void* base = MAP_FAILED;
        std::string failure;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            failure = SystemError("ftruncate");
        } else if (base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
                   base == MAP_FAILED) {
            failure = SystemError("mmap");
        }
        close(fd);  // the mapping keeps the file
        if (base == MAP_FAILED) return Error{failure};
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps what it knew of the addresses' last use (a thread's stack, say):
        // the image's pages are new memory, and its uninstrumented code never tells it otherwise.
        ASAN_UNPOISON_MEMORY_REGION(base, size);
#endif
        return Mapping(base, size);
    }
    Mapping(Mapping&& other) noexcept : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping() {
        if (base_ != nullptr) munmap(base_, size_);
    }
    std::uint8_t* Bytes() const { return static_cast<std::uint8_t*>(base_); }
    void* Release() { return std::exchange(base_, nullptr); }

private:
    Mapping(void* base, std::size_t size) : base_(base), size_(size) {}
    void* base_;
    std::size_t size_;
};

int Protection(const Section& section) {
    return (section.readable ? PROT_READ : 0) | (section.writable ? PROT_WRITE : 0) |
           (section.executable ? PROT_EXEC : 0);
}

// Pages no section owns stay inaccessible; the headers are read-only.
Result<void> Protect(std::uint8_t* base, const ParsedImage& image) {
    if (mprotect(base, image.sizeOfImage, PROT_NONE) != 0 ||
        mprotect(base, image.headerExtent, PROT_READ) != 0) {
        return Error{SystemError("mprotect")};
    }
    for (const Section& section : image.sections) {
        if (section.extent != 0 && mprotect(base + section.rva, section.extent, Protection(section)) != 0) {
            return Error{SystemError("mprotect")};
        }
    }
    return {};
}

}  // namespace

std::string LoadedImage::MappingName(const std::string& name) { return "vesk-image:" + name; }

Result<LoadedImage> LoadedImage::Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Error{path + ": cannot be read: " + std::strerror(errno)};
    std::vector<std::uint8_t> bytes;
    char chunk[65536];
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > kMaxImageSize) return Error{path + ": the file is larger than an image may be"};
    }
    if (file.bad()) return Error{path + ": cannot be read"};
    return Map(bytes, BaseName(path));
}

Result<LoadedImage> LoadedImage::Map(std::span<const std::uint8_t> bytes, const std::string& name) {
    Result<ParsedImage> parsed = ParseImage(bytes);
    if (!parsed) return Error{name + ": " + parsed.message()};
    const ParsedImage& image = parsed.value();
    Result<std::vector<Binding>> bindings = ResolveImports(image, StandInImports());
    if (!bindings) return Error{name + ": " + bindings.message()};

    Result<Mapping> mapping = Mapping::Create(name, image.sizeOfImage);
    if (!mapping) return Error{name + ": " + mapping.message()};
    std::uint8_t* base = mapping.value().Bytes();
    LayOut(bytes, image, std::span<std::uint8_t>(base, image.sizeOfImage),
           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)), bindings.value());
    if (Result<void> protect = Protect(base, image); !protect) return Error{name + ": " + protect.message()};
    return LoadedImage(mapping.value().Release(), image.sizeOfImage, std::move(parsed).value());
}

LoadedImage::LoadedImage(void* base, std::size_t size, ParsedImage parsed)
    : base_(base), size_(size), parsed_(std::move(parsed)) {}

LoadedImage::LoadedImage(LoadedImage&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(other.size_), parsed_(std::move(other.parsed_)) {}

LoadedImage& LoadedImage::operator=(LoadedImage&& other) noexcept {
    if (this != &other) {
        Unmap();
        base_ = std::exchange(other.base_, nullptr);
        size_ = other.size_;
        parsed_ = std::move(other.parsed_);
    }
    return *this;
}

LoadedImage::~LoadedImage() { Unmap(); }

void LoadedImage::Unmap() noexcept {
    if (base_ != nullptr) munmap(std::exchange(base_, nullptr), size_);
}

PDRIVER_INITIALIZE LoadedImage::Entry() const {
    return reinterpret_cast<PDRIVER_INITIALIZE>(static_cast<std::uint8_t*>(base_) + parsed_.entryRva);
}

void* LoadedImage::Export(std::string_view name) const {
    for (const image::Export& e : parsed_.exports) {
        if (e.name == name) return static_cast<std::uint8_t*>(base_) + e.rva;
    }
    return nullptr;
}

}  // namespace vesk::image

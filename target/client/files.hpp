// Win32 files as the shared pcap code's byte sink and source.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "shared/pcap_records.hpp"

namespace vesk::cli {

// A new file written through a buffer of its own: the records of a capture cost no allocation.
class FileSink final : public shared::ByteSink {
public:
    FileSink() = default;
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Creates (or truncates) PATH; false with Problem() set.
    bool Create(const std::string& path);
    bool Put(std::span<const std::uint8_t> bytes) override;
    // Writes out what is buffered and closes the file; false with Problem() set.
    bool Close();
    const std::string& Problem() const { return problem_; }

private:
    bool Flush();

    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::array<std::uint8_t, 65536> buffer_{};
    std::size_t used_ = 0;
    std::string path_;
    std::string problem_;
};

class FileSource final : public shared::ByteSource {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool Open(const std::string& path);
    std::ptrdiff_t Get(std::span<std::uint8_t> into) override;
    const std::string& Problem() const { return problem_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::string problem_;
};

}  // namespace vesk::cli

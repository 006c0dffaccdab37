#include "files.hpp"

#include <cstring>

#include "../common/win_error.hpp"

namespace vesk::cli {

FileSink::~FileSink() { Close(); }

bool FileSink::Create(const std::string& path) {
    path_ = path;
    file_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        problem_ = win::LastError("cannot create " + path);
        return false;
    }
    return true;
}

bool FileSink::Put(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (used_ == buffer_.size() && !Flush()) return false;
        const std::size_t take = std::min(bytes.size(), buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, bytes.data(), take);
        used_ += take;
        bytes = bytes.subspan(take);
    }
    return true;
}

bool FileSink::Flush() {
    std::size_t at = 0;
    while (at < used_) {
        DWORD written = 0;
        if (!WriteFile(file_, buffer_.data() + at, static_cast<DWORD>(used_ - at), &written, nullptr) || written == 0) {
            problem_ = win::LastError("writing " + path_ + " failed");
            return false;
        }
        at += written;
    }
    used_ = 0;
    return true;
}

bool FileSink::Close() {
    if (file_ == INVALID_HANDLE_VALUE) return problem_.empty();
    const bool flushed = Flush();
    const bool closed = CloseHandle(file_) != FALSE;
    if (flushed && !closed) problem_ = win::LastError("closing " + path_ + " failed");
    file_ = INVALID_HANDLE_VALUE;
    return flushed && closed;
}

FileSource::~FileSource() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool FileSource::Open(const std::string& path) {
    file_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        problem_ = win::LastError("cannot open " + path);
        return false;
    }
    return true;
}

std::ptrdiff_t FileSource::Get(std::span<std::uint8_t> into) {
    DWORD got = 0;
    if (!ReadFile(file_, into.data(), static_cast<DWORD>(into.size()), &got, nullptr)) {
        problem_ = win::LastError("reading failed");
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

}  // namespace vesk::cli

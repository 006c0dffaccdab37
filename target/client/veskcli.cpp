// veskcli: a Win32 console client of the vesk driver. The driver makes no symbolic link, so the
// device is opened by its NT name through ntdll's NtOpenFile; the handle then serves ReadFile,
// WriteFile and DeviceIoControl like any other.
//   veskcli stats               the handle's seven counters
//   veskcli read [COUNT]        reads COUNT frames (default 1) and prints each in hex
//   veskcli write HEX           sends one frame given as hex digits (at least 14 bytes)
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesxuser.h"

namespace {

constexpr wchar_t kDeviceName[] = L"\\Device\\vesk";
// Bounds the buffers of both Read and Write, so a frame to send may have at most 3028 hex digits.
constexpr ULONG kFrameBytes = 1514;

int Usage() {
    std::fprintf(stderr, "usage: veskcli stats | read [COUNT] | write HEX\n");
    return 2;
}

// Returns nullptr after printing the status; otherwise the caller owns the handle and must close
// it. An NTSTATUS with its top bit set is negative as a signed number, which is how warnings and
// errors are told from success.
HANDLE OpenDevice() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDeviceName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT makes the calls on this handle wait for completion, which the
    // null OVERLAPPED pointers further down depend on. NT requires SYNCHRONIZE access along with
    // that option.
    const NTSTATUS result = NtOpenFile(&handle, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &status,
                                       0, FILE_SYNCHRONOUS_IO_NONALERT);
    if (result < 0) {
        std::fprintf(stderr, "veskcli: cannot open \\Device\\vesk: status 0x%08lx\n", static_cast<unsigned long>(result));
        return nullptr;
    }
    return handle;
}

// A reply of any length other than OPEN_STATISTICS_SIZE counts as a failure, like a refused call,
// and is caught before a counter is read.
int Statistics(HANDLE device) {
    OPEN_STATISTICS stats;
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_GET_STATISTICS, &stats, sizeof(stats), &stats, sizeof(stats), &returned,
                         nullptr) ||
        returned != OPEN_STATISTICS_SIZE) {
        std::fprintf(stderr, "veskcli: statistics refused: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("bytes sent %lu\nsends issued %lu\nsends completed %lu\nframes indicated %lu\n"
                "frames dropped %lu\nbytes received %lu\nreads completed %lu\n",
                static_cast<unsigned long>(stats.BytesSent), static_cast<unsigned long>(stats.SendsIssued),
                static_cast<unsigned long>(stats.SendsCompleted), static_cast<unsigned long>(stats.FramesIndicated),
                static_cast<unsigned long>(stats.FramesDropped), static_cast<unsigned long>(stats.BytesReceived),
                static_cast<unsigned long>(stats.ReadsCompleted));
    return 0;
}

// Reads one at a time into a single buffer, of which only the first `got` bytes belong to the
// current read. The first failure ends the loop with status 1; lines already printed stay.
int Read(HANDLE device, unsigned long count) {
    static UCHAR frame[kFrameBytes];
    for (unsigned long i = 0; i < count; ++i) {
        DWORD got = 0;
        if (!ReadFile(device, frame, sizeof(frame), &got, nullptr)) {
            std::fprintf(stderr, "veskcli: read failed: error %lu\n", GetLastError());
            return 1;
        }
        // Two digits a byte, so 10 prints as "0a" and the line has the form that the write command
        // takes.
        for (DWORD at = 0; at < got; ++at) std::printf("%02x", frame[at]);
        std::printf("\n");
    }
    return 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Converts the whole text before sending, so a bad digit late in the frame sends nothing. Returns
// 2 for bad text and 1 when the write itself fails.
int Write(HANDLE device, const char* hex) {
    static UCHAR frame[kFrameBytes];
    const std::size_t digits = std::strlen(hex);
    // Must come before the loop, which relies on it to stay inside the buffer and to find a second
    // digit for each byte.
    if (digits % 2 != 0 || digits / 2 > sizeof(frame) || digits / 2 < 14) {
        std::fprintf(stderr, "veskcli: a frame is 14 to %lu bytes, as an even number of hex digits\n",
                     static_cast<unsigned long>(kFrameBytes));
        return 2;
    }
    for (std::size_t i = 0; i < digits / 2; ++i) {
        const int high = HexValue(hex[2 * i]);
        const int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            std::fprintf(stderr, "veskcli: '%c%c' is not a hex byte\n", hex[2 * i], hex[2 * i + 1]);
            return 2;
        }
        frame[i] = static_cast<UCHAR>(high * 16 + low);
    }
    DWORD written = 0;
    if (!WriteFile(device, frame, static_cast<DWORD>(digits / 2), &written, nullptr)) {
        std::fprintf(stderr, "veskcli: write failed: error %lu\n", GetLastError());
        return 1;
    }
    return 0;
}

}  // namespace

// Checks the command word, the argument count and COUNT before opening the device, so these
// mistakes end with status 2 without touching the driver. The hex text is checked later, in Write.
int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const bool stats = std::strcmp(argv[1], "stats") == 0 && argc == 2;
    const bool read = std::strcmp(argv[1], "read") == 0 && argc <= 3;
    const bool write = std::strcmp(argv[1], "write") == 0 && argc == 3;
    unsigned long count = 1;
    if (read && argc == 3) {
        char* end = nullptr;
        count = std::strtoul(argv[2], &end, 10);
        // strtoul leaves `end` at the start when it finds no digits and at the first character it
        // could not use otherwise, so "abc" and "12x" are both refused.
        if (end == argv[2] || *end != '\0' || count == 0) {
            std::fprintf(stderr, "veskcli: COUNT must be a positive number, not '%s'\n", argv[2]);
            return 2;
        }
    }
    if (!stats && !read && !write) return Usage();
    HANDLE device = OpenDevice();
    if (device == nullptr) return 1;
    // Exactly one of the three flags is true here, so the last branch means write, and argv[2]
    // exists because write required argc == 3. The result is kept so that the handle is closed
    // after a failure too.
    const int result = stats ? Statistics(device) : read ? Read(device, count) : Write(device, argv[2]);
    CloseHandle(device);
    return result;
}

// Shared by the Linux vesk tool and the Win32 client.
#include "shared/status_names.hpp"

#include <cstdio>

namespace vesk::shared {
namespace {

struct Named {
    std::uint32_t value;
    const char* name;
};

// NT statuses first, then NDIS statuses: where the two share a value (NDIS_STATUS_SUCCESS is
// STATUS_SUCCESS, NDIS_STATUS_RESOURCES is STATUS_INSUFFICIENT_RESOURCES) the NT name is printed.
constexpr Named kNames[] = {
    {0x00000000, "STATUS_SUCCESS"},
    {0x00000102, "STATUS_TIMEOUT"},
    {0x00000103, "STATUS_PENDING"},
    {0x80000011, "STATUS_DEVICE_BUSY"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES"},
    {0xC00000BB, "STATUS_NOT_SUPPORTED"},
    {0xC0000120, "STATUS_CANCELLED"},
    {0x00010001, "NDIS_STATUS_NOT_RECOGNIZED"},
    {0x00010002, "NDIS_STATUS_NOT_COPIED"},
    {0x00010003, "NDIS_STATUS_NOT_ACCEPTED"},
    {0xC0010002, "NDIS_STATUS_CLOSING"},
    {0xC0010004, "NDIS_STATUS_BAD_VERSION"},
    {0xC0010005, "NDIS_STATUS_BAD_CHARACTERISTICS"},
    {0xC0010006, "NDIS_STATUS_ADAPTER_NOT_FOUND"},
    {0xC0010007, "NDIS_STATUS_OPEN_FAILED"},
    {0xC0010009, "NDIS_STATUS_MULTICAST_FULL"},
    {0xC001000D, "NDIS_STATUS_RESET_IN_PROGRESS"},
    {0xC001000F, "NDIS_STATUS_INVALID_PACKET"},
    {0xC0010011, "NDIS_STATUS_ADAPTER_NOT_READY"},
    {0xC0010014, "NDIS_STATUS_INVALID_LENGTH"},
    {0xC0010015, "NDIS_STATUS_INVALID_DATA"},
    {0xC0010016, "NDIS_STATUS_BUFFER_TOO_SHORT"},
    {0xC0010017, "NDIS_STATUS_INVALID_OID"},
    {0xC0010018, "NDIS_STATUS_ADAPTER_REMOVED"},
    {0xC001001E, "NDIS_STATUS_UNSUPPORTED_MEDIA"},
};

}  // namespace

std::string_view StatusName(std::uint32_t status) {
    for (const Named& named : kNames) {
        if (named.value == status) return named.name;
    }
    return {};
}

std::string StatusText(std::uint32_t status) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", static_cast<unsigned>(status));
    const std::string_view name = StatusName(status);
    if (name.empty()) return value;
    return std::string(name) + " (" + value + ")";
}

}  // namespace vesk::shared

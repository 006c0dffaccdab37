// While a request is outstanding its NdisReserved area holds NDIS's mark: who it belongs to,
// whether the adapter has completed it, and the packet filter a filter set will apply.
#pragma once

#include <ndis.h>

#include <cstdint>
#include <cstring>

namespace vesk::ndis {
class Binding;
}

namespace vesk::ndis::detail {

struct RequestMark {
    static constexpr std::uint32_t kOutstanding = 0x4E524551;  // "NREQ"
    std::uint32_t magic = 0;
    bool completing = false;  // the adapter has completed it; the handler is due
    bool setsFilter = false;  // a set of OID_GEN_CURRENT_PACKET_FILTER
    ULONG filter = 0;         // the filter it sets
    Binding* binding = nullptr;
};
static_assert(sizeof(RequestMark) <= sizeof(NDIS_REQUEST::NdisReserved), "the mark fits NdisReserved");

inline RequestMark ReadMark(const NDIS_REQUEST& request) noexcept {
    RequestMark mark;
    std::memcpy(&mark, request.NdisReserved, sizeof mark);
    return mark;
}
inline void WriteMark(NDIS_REQUEST& request, const RequestMark& mark) noexcept {
    std::memcpy(request.NdisReserved, &mark, sizeof mark);
}
inline void ClearMark(NDIS_REQUEST& request) noexcept { WriteMark(request, RequestMark{}); }

inline bool Outstanding(const RequestMark& mark) noexcept { return mark.magic == RequestMark::kOutstanding; }

}  // namespace vesk::ndis::detail

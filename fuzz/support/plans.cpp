/*
 * Turns input bytes into adapter plans and statuses, so that the input decides how an operation
 * ends. ReadPlan picks one of four shapes and calls ReadStatus where a status is forced; how many
 * bytes are consumed depends on the choices made.
 */
#include "support/plans.hpp"

#include <array>

namespace vesk::fuzz {
namespace {

constexpr std::array<NDIS_STATUS, 12> kUsual{
    NDIS_STATUS_SUCCESS,        NDIS_STATUS_FAILURE,          NDIS_STATUS_RESOURCES,
    NDIS_STATUS_NOT_SUPPORTED,  NDIS_STATUS_INVALID_LENGTH,   NDIS_STATUS_INVALID_DATA,
    NDIS_STATUS_INVALID_OID,    NDIS_STATUS_BUFFER_TOO_SHORT, NDIS_STATUS_RESET_IN_PROGRESS,
    NDIS_STATUS_INVALID_PACKET, NDIS_STATUS_CLOSING,          NDIS_STATUS_NOT_ACCEPTED,
};

constexpr std::array<NDIS_STATUS, 6> kFailures{
    NDIS_STATUS_FAILURE,           NDIS_STATUS_RESOURCES, NDIS_STATUS_OPEN_FAILED,
    NDIS_STATUS_UNSUPPORTED_MEDIA, NDIS_STATUS_CLOSING,   NDIS_STATUS_ADAPTER_NOT_FOUND,
};

}  // namespace

NDIS_STATUS ReadStatus(Input& input) {
    const unsigned pick = input.U8();
    // 240 is a multiple of both table sizes, so table entries are equally likely: byte 25 gives 25
    // % 12 = 1, NDIS_STATUS_FAILURE. The 16 values from 240 up take a raw status instead.
    if (pick < 240) return kUsual[pick % kUsual.size()];
    const NDIS_STATUS raw = static_cast<NDIS_STATUS>(input.U32());
    return raw == NDIS_STATUS_PENDING ? NDIS_STATUS_FAILURE : raw;
}

// The raw branch sets the top two bits, so 0x00000005 becomes 0xC0000005 and neither success nor
// pending can come out.
NDIS_STATUS ReadFailure(Input& input) {
    const unsigned pick = input.U8();
    if (pick < 240) return kFailures[pick % kFailures.size()];
    // Any status of severity error.
    return static_cast<NDIS_STATUS>(input.U32() | 0xC0000000u);
}

adapters::Plan ReadPlan(Input& input, PlanChoice choice) {
    adapters::Plan plan;
    switch (input.Pick(4)) {
        case 0:
            break;  // at once, the operation's own status
        case 1:
            // With statuses disallowed this is the same plan as case 0, and no further input is
            // read.
            if (choice.allowStatus) plan.status = ReadStatus(input);
            break;
        case 2:
            plan.finish = ndis::Finish::BeforeReturn;
            plan.cpu = input.Pick(kProcessors);
            if (choice.allowStatus && input.Bit()) plan.status = ReadStatus(input);
            break;
        case 3:
            if (choice.allowPend) plan.finish = ndis::Finish::Pend;
            break;
    }
    return plan;
}

}  // namespace vesk::fuzz

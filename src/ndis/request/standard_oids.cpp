// The usual OIDs, answered from the adapter's options, NDIS's counters and its multicast list.
#include "ndis/standard_oids.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vesk::ndis {
namespace {

// Answers queries and sets of a fixed list of OIDs on behalf of an adapter. AnswerStandardOid
// sends a set to AnswerSet and anything else to AnswerQuery, which has QueryValue build the whole
// value in a vector before it looks at the caller's buffer. This table is what
// OID_GEN_SUPPORTED_LIST and StandardOids report and what Known searches, so an OID added here
// also needs a case in QueryValue, or it would be advertised and then refused as invalid.
constexpr NDIS_OID kStandardOids[] = {
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_LINK_SPEED,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
};

constexpr std::size_t kAddressSize = sizeof(MacAddress);

// Lets AnswerSet tell an OID that can be queried but not set from one that is unknown.
bool Known(NDIS_OID oid) noexcept {
    return std::find(std::begin(kStandardOids), std::end(kStandardOids), oid) != std::end(kStandardOids);
}

// Appends the value's bytes in the machine's own order, as a protocol reading a ULONG from its
// buffer expects.
void AppendUlong(std::vector<std::uint8_t>& out, ULONG value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void AppendAddress(std::vector<std::uint8_t>& out, const MacAddress& address) {
    out.insert(out.end(), address.begin(), address.end());
}

// The value of a queried OID; false for an OID that is not known.
bool QueryValue(AdapterPort& port, const Binding& binding, NDIS_OID oid, std::vector<std::uint8_t>& value) {
    const AdapterOptions& options = port.Options();
    const AdapterCounters counters = port.Counters();
    switch (oid) {
        // The list includes this OID itself; its 18 entries of 4 bytes make 72 bytes.
        case OID_GEN_SUPPORTED_LIST:
            for (NDIS_OID known : kStandardOids) {
                AppendUlong(value, known);
            }
            return true;
        case OID_GEN_MEDIA_IN_USE:
            AppendUlong(value, static_cast<ULONG>(options.medium));
            return true;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_CURRENT_LOOKAHEAD:
            AppendUlong(value, options.lookaheadSize);
            return true;
        case OID_GEN_MAXIMUM_FRAME_SIZE:
            AppendUlong(value, options.maximumFrameSize);
            return true;
        // Unlike the maximum frame size, this counts the header: 1500 bytes of data and a 14-byte
        // header give 1514.
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
            AppendUlong(value, options.maximumFrameSize + kEthernetHeaderSize);
            return true;
        case OID_GEN_LINK_SPEED:
            AppendUlong(value, options.linkSpeed);
            return true;
        // The filter belongs to the binding, not the adapter. A query made through NdisRequest is
        // answered there and does not get this far.
        case OID_GEN_CURRENT_PACKET_FILTER:
            AppendUlong(value, PacketFilter(binding));
            return true;
        case OID_GEN_MEDIA_CONNECT_STATUS:
            AppendUlong(value, port.Connected() ? NdisMediaStateConnected : NdisMediaStateDisconnected);
            return true;
        case OID_GEN_XMIT_OK:
            AppendUlong(value, counters.sendsSucceeded);
            return true;
        case OID_GEN_RCV_OK:
            AppendUlong(value, counters.framesIndicated);
            return true;
        case OID_GEN_XMIT_ERROR:
            AppendUlong(value, counters.sendsFailed);
            return true;
        case OID_GEN_RCV_ERROR:
        case OID_GEN_RCV_NO_BUFFER:
            AppendUlong(value, 0);  // the simulated medium loses nothing
            return true;
        case OID_802_3_PERMANENT_ADDRESS:
            AppendAddress(value, options.permanentAddress);
            return true;
        case OID_802_3_CURRENT_ADDRESS:
            AppendAddress(value, options.stationAddress);
            return true;
        // With no addresses set the value stays empty, which is still a known OID and a successful
        // query.
        case OID_802_3_MULTICAST_LIST:
            for (const MacAddress& address : port.MulticastList()) {
                AppendAddress(value, address);
            }
            return true;
        case OID_802_3_MAXIMUM_LIST_SIZE:
            AppendUlong(value, options.multicastListSize);
            return true;
        default:
            return false;
    }
}

NDIS_STATUS AnswerQuery(AdapterPort& port, const Binding& binding, NDIS_REQUEST& request) {
    auto& query = request.DATA.QUERY_INFORMATION;
    query.BytesWritten = 0;
    query.BytesNeeded = 0;
    std::vector<std::uint8_t> value;
    if (!QueryValue(port, binding, query.Oid, value)) {
        return NDIS_STATUS_INVALID_OID;
    }
    // A null buffer counts as no room, whatever length came with it. Two addresses take 12 bytes,
    // so a room of 10 gives BytesNeeded 12 and nothing is written, not even the first address.
    const UINT room = query.InformationBuffer == nullptr ? 0 : query.InformationBufferLength;
    if (room < value.size()) {
        query.BytesNeeded = static_cast<UINT>(value.size());
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // An empty value may come with a null buffer, and memcpy must not be given null pointers even
    // for 0 bytes.
    if (!value.empty()) {
        std::memcpy(query.InformationBuffer, value.data(), value.size());
    }
    query.BytesWritten = static_cast<UINT>(value.size());
    return NDIS_STATUS_SUCCESS;
}

// Takes the buffer as a packed array of addresses and passes them on as one list. A null buffer or
// a length of 0 passes an empty list. On failure BytesRead keeps the 0 that AnswerSet gave it.
NDIS_STATUS SetMulticastList(AdapterPort& port, NDIS_REQUEST& request) {
    auto& set = request.DATA.SET_INFORMATION;
    const UINT length = set.InformationBuffer == nullptr ? 0 : set.InformationBufferLength;
    // Asks for the next whole number of addresses: with 6-byte addresses, a length of 8 gives
    // BytesNeeded 12.
    if (length % kAddressSize != 0) {
        set.BytesNeeded = static_cast<UINT>((length / kAddressSize + 1) * kAddressSize);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const std::size_t count = length / kAddressSize;
    // Here BytesNeeded is the largest length that would be accepted: with a limit of 4, a list of
    // 5 addresses gets 24.
    if (count > port.Options().multicastListSize) {
        set.BytesNeeded = static_cast<UINT>(port.Options().multicastListSize * kAddressSize);
        return NDIS_STATUS_MULTICAST_FULL;
    }
    std::vector<MacAddress> list(count);
    if (count != 0) {
        std::memcpy(list.data(), set.InformationBuffer, length);
    }
    if (!port.SetMulticastList(list).ok()) {
        return NDIS_STATUS_INVALID_DATA;  // an address that is not a group address
    }
    set.BytesRead = length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AnswerSet(AdapterPort& port, NDIS_REQUEST& request) {
    auto& set = request.DATA.SET_INFORMATION;
    set.BytesRead = 0;
    set.BytesNeeded = 0;
    switch (set.Oid) {
        case OID_GEN_CURRENT_PACKET_FILTER:
            // Checked by NDIS, which applies it to the binding once the set has succeeded.
            if (set.InformationBuffer == nullptr || set.InformationBufferLength < sizeof(ULONG)) {
                set.BytesNeeded = sizeof(ULONG);
                return NDIS_STATUS_INVALID_LENGTH;
            }
            set.BytesRead = sizeof(ULONG);
            return NDIS_STATUS_SUCCESS;
        case OID_802_3_MULTICAST_LIST:
            return SetMulticastList(port, request);
        default:
            // Setting OID_GEN_LINK_SPEED, for example, is not supported, while an OID outside the
            // table is invalid.
            return Known(set.Oid) ? NDIS_STATUS_NOT_SUPPORTED : NDIS_STATUS_INVALID_OID;
    }
}

}  // namespace

// The span views a static array, so it stays valid for the life of the program.
std::span<const NDIS_OID> StandardOids() noexcept { return kStandardOids; }

NDIS_STATUS AnswerStandardOid(AdapterPort& port, const Binding& binding, NDIS_REQUEST& request) {
    if (request.RequestType == NdisRequestSetInformation) {
        return AnswerSet(port, request);
    }
    return AnswerQuery(port, binding, request);
}

}  // namespace vesk::ndis

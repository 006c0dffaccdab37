// The receive indication a thread is inside: its address is the MacReceiveContext the protocol
// gets, and NdisTransferData is good only on that thread, for that binding, during that call.
#pragma once

#include "ndis/adapter.hpp"

namespace vesk::ndis::detail {

struct ReceiveContext {
    Binding* binding = nullptr;
    const RawFrame* frame = nullptr;
    ReceiveContext* outer = nullptr;  // an indication this one runs inside of, if any
};

ReceiveContext*& CurrentReceive() noexcept;

}  // namespace vesk::ndis::detail

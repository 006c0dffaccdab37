// A BPF expression compiled by libpcap for Ethernet frames, applied in the client to what the
// driver delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ndis/result.hpp"

namespace vesk::tools {

class BpfFilter {
public:
    // The error quotes the expression and libpcap's complaint.
    static ndis::Result<std::unique_ptr<BpfFilter>> Compile(const std::string& expression, unsigned snapshot);
    ~BpfFilter();
    BpfFilter(const BpfFilter&) = delete;
    BpfFilter& operator=(const BpfFilter&) = delete;

    // `length` is the frame's length on the wire.
    bool Admits(std::span<const std::uint8_t> frame, std::size_t length) const;

private:
    BpfFilter() = default;
    struct Program;
    std::unique_ptr<Program> program_;
};

}  // namespace vesk::tools

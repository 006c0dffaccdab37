/*
 * Compiles a filter expression into a libpcap program once, then runs that program over frames
 * already in memory; the pcap handle serves the compilation alone and captures nothing.
 */
#include "bpf_filter.hpp"

#include <pcap/pcap.h>

namespace vesk::tools {

struct BpfFilter::Program {
    bpf_program code{};
};

ndis::Result<std::unique_ptr<BpfFilter>> BpfFilter::Compile(const std::string& expression, unsigned snapshot) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(snapshot));
    if (dead == nullptr) return ndis::Error{"BPF: libpcap has no memory"};
    std::unique_ptr<BpfFilter> filter(new BpfFilter);
    filter->program_ = std::make_unique<Program>();
    const int compiled = pcap_compile(dead, &filter->program_->code, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    // The error text lives inside the handle, so it is copied before pcap_close.
    std::string why = compiled == 0 ? std::string() : pcap_geterr(dead);
    pcap_close(dead);
    if (compiled != 0) {
        // Without a program the destructor skips pcap_freecode.
        filter->program_.reset();
        return ndis::Error{"BPF expression \"" + expression + "\": " + why};
    }
    return filter;
}

BpfFilter::~BpfFilter() {
    if (program_) pcap_freecode(&program_->code);
}

bool BpfFilter::Admits(std::span<const std::uint8_t> frame, std::size_t length) const {
    pcap_pkthdr header{};
    // caplen bounds the bytes the program may load, while len is what length tests see.
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = static_cast<bpf_u_int32>(length);
    return pcap_offline_filter(&program_->code, &header, frame.data()) != 0;
}

}  // namespace vesk::tools

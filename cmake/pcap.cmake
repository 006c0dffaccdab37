# VESK_HAVE_PCAP: libpcap's headers and a library that links for this configuration's word size
# (the 64-bit configurations; the 32-bit one has no 32-bit libpcap). VESK_PCAP_LIBRARY: the library.
include(CheckCXXSourceCompiles)
find_library(VESK_PCAP_LIBRARY pcap)
if(VESK_PCAP_LIBRARY AND NOT DEFINED VESK_HAVE_PCAP)
  set(CMAKE_REQUIRED_LIBRARIES ${VESK_PCAP_LIBRARY})
  check_cxx_source_compiles("#include <pcap/pcap.h>
int main() { return pcap_lib_version() != nullptr ? 0 : 1; }" VESK_HAVE_PCAP)
  unset(CMAKE_REQUIRED_LIBRARIES)
endif()
if(NOT VESK_HAVE_PCAP)
  message(STATUS "libpcap not usable here: no TAP, live or file adapters, no capture and send commands")
endif()

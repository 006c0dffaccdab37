# VESK_HAVE_PCAP: libpcap's headers and a library that links for this configuration's word size
# (the 32-bit configuration takes Debian's i386 multiarch library, libpcap0.8-dev:i386, which
# scripts/deps.sh installs). VESK_PCAP_LIBRARY: the library.
include(CheckCXXSourceCompiles)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  find_library(VESK_PCAP_LIBRARY pcap PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
else()
  find_library(VESK_PCAP_LIBRARY pcap)
endif()
if(VESK_PCAP_LIBRARY AND NOT DEFINED VESK_HAVE_PCAP)
  set(CMAKE_REQUIRED_LIBRARIES ${VESK_PCAP_LIBRARY})
  check_cxx_source_compiles("#include <pcap/pcap.h>
int main() { return pcap_lib_version() != nullptr ? 0 : 1; }" VESK_HAVE_PCAP)
  unset(CMAKE_REQUIRED_LIBRARIES)
endif()
if(NOT VESK_HAVE_PCAP)
  message(STATUS "libpcap not usable here: no TAP, live or file adapters, no capture and send commands")
endif()

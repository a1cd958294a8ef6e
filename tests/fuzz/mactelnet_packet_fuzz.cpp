// libFuzzer entry for the MAC-Telnet datagram and control-packet parsers.
#include <cstdio>
#include <cstdlib>

#include "fuzz/mactelnet_packet_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = fuzzcheck::check_input(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}

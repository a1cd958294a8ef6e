// libFuzzer entry for the MNDP datagram reader: any input must parse without
// reading outside it, and whatever it yields must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentlib/mndp.h"
#include "agentlib/netif.h"
#include "core/text.h"

namespace {

bool is_mac(const std::string& s) {
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < 17; ++i) {
    char c = s[i];
    if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void check_text(const std::optional<std::string>& t) {
  if (!t) return;
  if (ombrix::utf8_lossy(*t) != *t) std::abort();           // valid UTF-8
  if (!t->empty() && t->back() == '\0') std::abort();       // trailing NULs trimmed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pk = ombrix::parse_mndp_packet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pk) return 0;
  if (size < 8 || !is_mac(pk->mac)) std::abort();
  unsigned ip = 0;
  if (pk->ipv4 && !ombrix::parse_ipv4(*pk->ipv4, ip)) std::abort();
  check_text(pk->identity);
  check_text(pk->version);
  check_text(pk->platform);
  check_text(pk->board);
  check_text(pk->iface);
  (void)pk->to_json();
  return 0;
}

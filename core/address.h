#pragma once
// IPv4 and hardware addresses as text, shared by discovery, the notebook's
// network, the portal checks and MAC-Telnet.
#include <string>
#include <string_view>

namespace ombrix {

// Dotted quad to a 32-bit number (first octet most significant); false when
// the text is not exactly four decimal octets.
bool parse_ipv4(std::string_view text, unsigned& out);
// parse_ipv4 for an address the agent is told to reach: only the plain dotted
// quad, so "010.1.1.1" is refused rather than quietly read as 10.1.1.1.
bool parse_plain_ipv4(std::string_view text, unsigned& out);
std::string format_ipv4(unsigned value);
// Six bytes as "AA:BB:CC:DD:EE:FF".
std::string format_mac(const unsigned char* bytes);

}  // namespace ombrix

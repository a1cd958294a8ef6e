#include "core/address.h"

#include <cctype>

namespace ombrix {

bool parse_ipv4(std::string_view text, unsigned& out) {
  unsigned value = 0;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < text.size() && pos - start < 4 && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      v = v * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || pos - start > 3 || v > 255) return false;
    value = (value << 8) | v;
  }
  if (pos != text.size()) return false;
  out = value;
  return true;
}

bool parse_plain_ipv4(std::string_view text, unsigned& out) {
  unsigned value = 0;
  if (!parse_ipv4(text, value) || format_ipv4(value) != text) return false;
  out = value;
  return true;
}

// Written by hand: discovery formats the address of every datagram it hears.
std::string format_ipv4(unsigned v) {
  char buf[16];
  char* o = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) *o++ = '.';
    const unsigned b = (v >> shift) & 0xFF;
    if (b >= 100) *o++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *o++ = static_cast<char>('0' + (b / 10) % 10);
    *o++ = static_cast<char>('0' + b % 10);
  }
  return std::string(buf, static_cast<std::size_t>(o - buf));
}

std::string format_mac(const unsigned char* b) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s(17, ':');
  for (int i = 0; i < 6; ++i) {
    s[i * 3] = hex[b[i] >> 4];
    s[i * 3 + 1] = hex[b[i] & 0x0F];
  }
  return s;
}

}  // namespace ombrix

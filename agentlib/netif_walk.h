#pragma once
// The walk over the adapter records that GetAdaptersInfo writes into one
// buffer. It is a template over the two record types so that the pointer checks
// can be exercised with look-alike records on any system; on Windows it is used
// with IP_ADAPTER_INFO and IP_ADDR_STRING.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agentlib/netif.h"
#include "core/text.h"

namespace ombrix {

inline constexpr int MAX_ADAPTERS_WALKED = 32;
inline constexpr int MAX_ADDRESSES_WALKED = 16;

// A fixed-size text field: bytes up to the first NUL (or the whole field).
inline std::string fixed_field_text(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
  return utf8_lossy(std::string_view(field, len));
}

// Address pairs of every adapter in `buf`. A Next pointer is followed only
// when the whole record it points to lies inside the buffer and is properly
// aligned; anything else ends that chain, so a damaged record can never lead
// the walk outside memory the API handed back.
template <class Adapter, class Addr>
std::vector<AddressPair> walk_adapter_buffer(const void* buf, std::size_t size) {
  std::vector<AddressPair> pairs;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(buf);
  const std::uintptr_t end = begin + size;
  auto fits = [&](const void* p, std::size_t need, std::size_t align) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    return p != nullptr && a >= begin && a < end && need <= end - a && a % align == 0;
  };
  if (!fits(buf, sizeof(Adapter), alignof(Adapter))) return pairs;

  const Adapter* adapter = static_cast<const Adapter*>(buf);
  for (int i = 0; adapter != nullptr && i < MAX_ADAPTERS_WALKED; ++i) {
    const Addr* addr = &adapter->IpAddressList;
    for (int j = 0; addr != nullptr && j < MAX_ADDRESSES_WALKED; ++j) {
      std::string ip = fixed_field_text(addr->IpAddress.String, sizeof addr->IpAddress.String);
      std::string mask = fixed_field_text(addr->IpMask.String, sizeof addr->IpMask.String);
      if (!ip.empty() && ip != "0.0.0.0") pairs.emplace_back(std::move(ip), std::move(mask));
      const Addr* next = addr->Next;
      addr = fits(next, sizeof(Addr), alignof(Addr)) ? next : nullptr;
    }
    const Adapter* next = adapter->Next;
    adapter = fits(next, sizeof(Adapter), alignof(Adapter)) ? next : nullptr;
  }
  return pairs;
}

}  // namespace ombrix

#pragma once
// MikroTik Neighbor Discovery (MNDP): listing the RouterOS units on the
// notebook's networks, with or without a usable IP address.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace ombrix {

inline constexpr int MNDP_PORT = 5678;

inline constexpr std::uint16_t MNDP_MAC = 1;
inline constexpr std::uint16_t MNDP_IDENTITY = 5;
inline constexpr std::uint16_t MNDP_VERSION = 7;
inline constexpr std::uint16_t MNDP_PLATFORM = 8;
inline constexpr std::uint16_t MNDP_UPTIME = 10;
inline constexpr std::uint16_t MNDP_BOARD = 12;
inline constexpr std::uint16_t MNDP_IPV6 = 15;
inline constexpr std::uint16_t MNDP_IFACE = 16;
inline constexpr std::uint16_t MNDP_IPV4 = 17;

// What one datagram says about its unit. The interface name is kept as `iface`
// because the Windows headers define `interface` as a macro; its JSON member
// is "interface".
struct MndpPacket {
  std::string mac;  // "0A:1B:2C:3D:4E:5F"
  std::optional<std::string> identity, version, platform, board, iface, ipv4;

  Json to_json() const;
};

// The text TLVs: type, the JSON member and the field each one fills, in the
// order the JSON record lists them.
struct StrTlv {
  std::uint16_t type;
  const char* name;
  std::optional<std::string> MndpPacket::*member;
};
inline constexpr StrTlv _STR_TLVS[] = {
    {MNDP_IDENTITY, "identity", &MndpPacket::identity}, {MNDP_VERSION, "version", &MndpPacket::version},
    {MNDP_PLATFORM, "platform", &MndpPacket::platform}, {MNDP_BOARD, "board", &MndpPacket::board},
    {MNDP_IFACE, "interface", &MndpPacket::iface},
};

// The unit a datagram announces, or nothing (too short, no usable MAC TLV).
std::optional<MndpPacket> parse_mndp_packet(std::string_view datagram);

// One record per MAC address, merged over every datagram heard in a discovery.
struct DiscoveredUnit {
  std::string mac;
  std::vector<std::string> ipv4s;  // distinct addresses, in the order first heard
  std::string ipv4;                // first of ipv4s, or ""
  std::optional<std::string> identity, version, platform, board, iface;  // first value heard stays
  std::string from;                                                       // sender of the first datagram

  // {mac, ipv4s, ipv4, then whichever texts were announced, from}.
  Json to_json() const;
};
Json units_to_json(const std::vector<DiscoveredUnit>& units);

using FoundCallback = std::function<void(const DiscoveredUnit&)>;

// Listens on UDP 5678 for `timeout` seconds, probing every 2 s when `probe`,
// and returns the units in the order first heard. `on_found` gets each
// unit's record once, when it is first heard; whatever it throws is
// swallowed. Never throws; set-up failures are left in LAST_DISCOVER_ERROR.
std::vector<DiscoveredUnit> mndp_discover(double timeout = 8.0, bool probe = true,
                                          const FoundCallback& on_found = {});
std::vector<DiscoveredUnit> mndp_probe(double timeout = 8.0);

// A text shared between threads behind its own lock.
class GuardedText {
 public:
  std::string get() const {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Why the latest discovery could not be set up fully ("" when it could). A
// discovery clears it when it starts, so a reader never sees an earlier
// scan's reason as the reason for the latest one.
extern GuardedText LAST_DISCOVER_ERROR;

inline constexpr const char* PORT_IN_USE_TEXT = "port 5678 is in use (close WinBox, then rescan): ";
inline constexpr const char* NO_ADAPTERS_TEXT = "no IPv4 network adapters found on this machine";
// The system gave no UDP socket at all (not a port conflict, so no "5678").
inline constexpr const char* NO_SOCKET_TEXT = "cannot open a UDP socket for discovery: ";

}  // namespace ombrix

#pragma once
// Uplink and LAN set-up of a unit (WAN on ether1, WiFi station, LAN gateway
// with DHCP server). Each operation sends a short command sequence and
// returns {"ok": true, "changed", "detail", ...} or a fault record (OX-201 /
// OX-202); none throws. Each finds what an earlier call wrote by its name or
// comment and brings it to the values of this call in place, so a correction
// takes effect and any call can be repeated after a failure. "ok" is said only
// after the unit has shown the values written; "changed" tells whether this
// call wrote anything, "detail" what. Input that cannot be written (an unknown
// mode, a subnet that is no gateway address with its prefix length) is
// refused before any command, with advice about the input.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

// An IPv4 address with a prefix length, "a.b.c.d/len".
struct Ipv4Prefix {
  std::uint32_t address = 0;
  int length = 0;

  std::uint32_t network() const { return address & mask(); }
  std::uint32_t broadcast() const { return network() | ~mask(); }
  std::uint32_t mask() const { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }
};

// Reads "a.b.c.d/len" with four decimal octets and a length of 8 to 30 (a LAN
// needs room for a gateway and at least one client); nullopt otherwise.
std::optional<Ipv4Prefix> parse_lan_prefix(const std::string& text);

// What the LAN set-up writes for a gateway address with its prefix length.
struct LanPlan {
  std::string address;  // the gateway with its length, "10.1.2.1/24"
  std::string gateway;  // "10.1.2.1"
  std::string network;  // "10.1.2.0/24"
  std::string pool;     // "10.1.2.100-10.1.2.200": inside the subnet, never the gateway
};

// nullopt when `subnet` is not a valid LAN prefix or its address is the
// network or broadcast address itself.
std::optional<LanPlan> lan_plan(const std::string& subnet);

// `mode` is "dhcp", "static" or "pppoe" (case matters). `ip` is the static
// address as typed (normally with its prefix length), `gw` the static gateway,
// `user`/`password` the PPPoE credentials. The uplink (ether1, or the PPPoE
// client's interface) ends in the WAN interface list, so the masquerade on
// that list gives the LAN its way out; a unit without the list gets it, with
// a masquerade when it has none.
Json apply_wan(RouterSession& ros, const std::string& mode, const std::string& ip = "",
               const std::string& gw = "", const std::string& user = "", const std::string& password = "");

// Joins `ssid` with WPA2-PSK `password` on the unit's first wlan interface,
// taking it out of the LAN bridge and into the WAN interface list first.
Json apply_wifi_station(RouterSession& ros, const std::string& ssid, const std::string& password);

// Puts the gateway address `subnet` (address with prefix length) on the LAN
// interface ("bridge" when ether2 is a bridge port, else "ether2") and serves
// DHCP there, taking over a DHCP server the interface already has. An earlier
// LAN of ours with another subnet is moved to this one in place (address,
// pool, DHCP network and server); the operator's other addresses stay.
// Success carries "interface", and "replaced" (the earlier gateway address)
// when an earlier LAN was moved.
Json apply_lan(RouterSession& ros, const std::string& subnet = "192.168.188.1/24");

// The interfaces that carry the unit's way out, as the unit shows them: the
// enabled DHCP clients' interfaces, the agent's static WAN address's
// interface, the PPPoE clients, wireless interfaces in station mode and LTE
// interfaces; and the members of the WAN interface list. A menu the unit
// lacks (no wireless or LTE package) counts as empty; a lost connection is
// thrown.
struct UnitUplinks {
  std::vector<std::string> uplinks;
  std::vector<std::string> wan;
  bool in_wan(const std::string& iface) const;
};
UnitUplinks read_uplinks(RouterSession& ros);

}  // namespace ombrix

#pragma once
// Uplink and LAN set-up of a unit (WAN on ether1, WiFi station, LAN gateway
// with DHCP server). Each operation sends a short fixed command sequence and
// returns {"ok": true, ...} or a fault record (OX-201 / OX-202); none throws.
#include <string>

#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

// `mode` is "dhcp", "static" or "pppoe" (case matters). `ip` is the static
// address as typed (normally with its prefix length), `gw` the static gateway,
// `user`/`password` the PPPoE credentials.
Json apply_wan(RouterSession& ros, const std::string& mode, const std::string& ip = "",
               const std::string& gw = "", const std::string& user = "",
               const std::string& password = "");

// Joins `ssid` with WPA2-PSK `password` on the unit's first wlan interface.
Json apply_wifi_station(RouterSession& ros, const std::string& ssid, const std::string& password);

// Puts the gateway address `subnet` (address with prefix length) on the LAN
// interface ("bridge" when ether2 is a bridge port, else "ether2") and serves
// DHCP there. Success carries "interface".
Json apply_lan(RouterSession& ros, const std::string& subnet = "192.168.188.1/24");

}  // namespace ombrix

#include "agentlib/connectivity.h"

#include <exception>

#include "agentlib/faults.h"
#include "core/address.h"

namespace ombrix {

namespace {

// Builds a property list in the order given; the order is what the router sees.
Json props(std::initializer_list<std::pair<const char*, std::string>> items) {
  Json p = Json::object();
  for (const auto& [k, v] : items) p[k] = v;
  return p;
}

const char* const kLanServer = "ombrix-lan";
const char* const kLanPool = "ombrix-lan-pool";

// The DHCP part of the LAN: pool and network first, the server last, so a
// set-up cut off half way is completed by the next call instead of being
// taken for finished. An interface serves one DHCP server: one it already has
// (the factory "defconf" on the bridge) is taken over under our names rather
// than joined by a second, which the unit would refuse.
void serve_dhcp(RouterSession& ros, const std::string& lan, const LanPlan& plan) {
  const Rows servers = ros.run("/ip dhcp-server", "print");
  if (any_row(servers, "name", kLanServer)) return;
  if (!any_row(ros.run("/ip pool", "print"), "name", kLanPool))
    ros.run("/ip pool", "add", props({{"name", kLanPool}, {"ranges", plan.pool}}));
  if (!any_row(ros.run("/ip dhcp-server network", "print"), "address", plan.network))
    ros.run("/ip dhcp-server network", "add",
            props({{"address", plan.network}, {"gateway", plan.gateway}, {"dns-server", "8.8.8.8"}}));
  if (const Row* existing = find_row(servers, "interface", lan)) {
    const std::string id = member_text(*existing, ".id");
    ros.run("/ip dhcp-server", "set",
            props({{".id", id.empty() ? member_text(*existing, "name") : id},
                   {"name", kLanServer},
                   {"address-pool", kLanPool},
                   {"disabled", "no"}}));
    return;
  }
  ros.run("/ip dhcp-server", "add",
          props({{"name", kLanServer}, {"interface", lan}, {"address-pool", kLanPool}, {"disabled", "no"}}));
}

// A DHCP client or an address on a bridge port does nothing on RouterOS: the
// interface leaves the bridge (its port disabled, not removed, so the factory
// layout can be restored) and joins the WAN list, which the default firewall
// guards and the masquerade rule serves.
void make_uplink(RouterSession& ros, const std::string& iface) {
  for (const Row& port : ros.run("/interface bridge port", "print"))
    if (member_text(port, "interface") == iface && !row_disabled(port))
      ros.run("/interface bridge port", "set",
              props({{".id", member_text(port, ".id")}, {"disabled", "yes"}}));
  bool listed = false;
  for (const Row& m : ros.run("/interface list member", "print"))
    listed = listed || (member_text(m, "list") == "WAN" && member_text(m, "interface") == iface);
  if (!listed)
    ros.run("/interface list member", "add",
            props({{"list", "WAN"}, {"interface", iface}, {"comment", "ombrix wifi wan"}}));
}

}  // namespace

std::optional<Ipv4Prefix> parse_lan_prefix(const std::string& text) {
  const std::size_t slash = text.find('/');
  unsigned address = 0;
  if (slash == std::string::npos || !parse_ipv4(std::string_view(text).substr(0, slash), address))
    return std::nullopt;
  const std::string length = text.substr(slash + 1);
  if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int n = std::stoi(length);
  if (n < 8 || n > 30) return std::nullopt;
  return Ipv4Prefix{address, n};
}

std::optional<LanPlan> lan_plan(const std::string& subnet) {
  const auto p = parse_lan_prefix(subnet);
  if (!p || p->address == p->network() || p->address == p->broadcast()) return std::nullopt;
  const std::uint32_t gw = p->address, first = p->network() + 1, last = p->broadcast() - 1;
  // Host numbers 100 to 200 where the subnet has them (/24 and larger),
  // otherwise every host; then the larger side of the gateway when it falls
  // inside, so the pool never hands the gateway out.
  std::uint32_t lo = first, hi = last;
  if (last - first >= 200) {
    lo = p->network() + 100;
    hi = p->network() + 200;
  }
  if (gw >= lo && gw <= hi) {
    if (hi - gw >= gw - lo)
      lo = gw + 1;
    else
      hi = gw - 1;
  }
  const std::string len = std::string(1, '/').append(std::to_string(p->length));
  return LanPlan{format_ipv4(gw) + len, format_ipv4(gw), format_ipv4(p->network()) + len,
                 format_ipv4(lo) + "-" + format_ipv4(hi)};
}

Json apply_wan(RouterSession& ros, const std::string& mode, const std::string& ip, const std::string& gw,
               const std::string& user, const std::string& password) {
  if (mode != "dhcp" && mode != "static" && mode != "pppoe")
    return ox("OX-202", "unknown wan mode '" + mode + "'");
  if (mode == "static" && ip.empty()) return ox("OX-202", "static WAN needs an address");
  try {
    if (mode == "dhcp") {
      // An existing client on ether1 is the operator's or ours; either way
      // it stays as it is, even when disabled.
      if (!any_row(ros.run("/ip dhcp-client", "print"), "interface", "ether1"))
        ros.run("/ip dhcp-client", "add",
                props({{"interface", "ether1"}, {"disabled", "no"}, {"use-peer-dns", "yes"}}));
    } else if (mode == "static") {
      // A repeated call finds the address by its comment (or the same address
      // already on ether1, which the unit would refuse twice) and the route by
      // its comment.
      bool have_addr = false;
      for (const Row& r : ros.run("/ip address", "print"))
        have_addr = have_addr || member_text(r, "comment") == "ombrix wan static" ||
                    (member_text(r, "interface") == "ether1" && member_text(r, "address") == ip);
      if (!have_addr)
        ros.run("/ip address", "add",
                props({{"address", ip}, {"interface", "ether1"}, {"comment", "ombrix wan static"}}));
      if (!gw.empty() && !any_row(ros.run("/ip route", "print"), "comment", "ombrix wan gw"))
        ros.run("/ip route", "add",
                props({{"dst-address", "0.0.0.0/0"}, {"gateway", gw}, {"comment", "ombrix wan gw"}}));
    } else {
      // One PPPoE client on ether1: a second would dial the provider twice.
      if (!any_row(ros.run("/interface pppoe-client", "print"), "interface", "ether1"))
        ros.run("/interface pppoe-client", "add",
                props({{"interface", "ether1"},
                       {"user", user},
                       {"password", password},
                       {"disabled", "no"},
                       {"add-default-route", "yes"},
                       {"use-peer-dns", "yes"}}));
    }
  } catch (const std::exception& e) {
    return ox("OX-202", std::string("wan apply failed: ") + e.what());
  }
  return Json{{"ok", true}};
}

Json apply_wifi_station(RouterSession& ros, const std::string& ssid, const std::string& password) {
  try {
    // The profile first: the interface refers to it by name.
    Rows profiles = ros.run("/interface wireless security-profiles", "print");
    Json profile = props(
        {{"authentication-types", "wpa2-psk"}, {"mode", "dynamic-keys"}, {"wpa2-pre-shared-key", password}});
    if (any_row(profiles, "name", "ombrix-station")) {
      Json p = props({{".id", "ombrix-station"}});
      p.update(profile);
      ros.run("/interface wireless security-profiles", "set", p);
    } else {
      Json p = props({{"name", "ombrix-station"}});
      p.update(profile);
      ros.run("/interface wireless security-profiles", "add", p);
    }
    std::string wlan;
    for (const auto& r : ros.run("/interface wireless", "print")) {
      std::string name = member_text(r, "name");
      if (name.rfind("wlan", 0) == 0) {
        wlan = name;
        break;
      }
    }
    if (wlan.empty()) return ox("OX-201", "no wireless interface found");
    make_uplink(ros, wlan);
    ros.run("/interface wireless", "set",
            props({{".id", wlan},
                   {"mode", "station"},
                   {"ssid", ssid},
                   {"security-profile", "ombrix-station"},
                   {"disabled", "no"}}));
    if (!any_row(ros.run("/ip dhcp-client", "print"), "interface", wlan))
      ros.run("/ip dhcp-client", "add",
              props({{"interface", wlan}, {"disabled", "no"}, {"use-peer-dns", "yes"}}));
  } catch (const std::exception& e) {
    return ox("OX-202", std::string("wifi apply failed: ") + e.what());
  }
  return Json{{"ok", true}};
}

Json apply_lan(RouterSession& ros, const std::string& subnet) {
  // Checked before anything is written: a pool or network built from a text
  // that is no IPv4 prefix would be refused half way or, worse, accepted wrong.
  const std::optional<LanPlan> plan = lan_plan(subnet);
  if (!plan)
    return ox("OX-202", "lan apply failed: subnet '" + subnet +
                            "' is not a host address with a prefix length of 8 to 30");
  try {
    // An address on a bridge port would not route: the factory bridge takes it.
    const std::string lan =
        any_row(ros.run("/interface bridge port", "print"), "interface", "ether2") ? "bridge" : "ether2";

    // Keyed by interface and comment, not by value: a LAN already set up with
    // another subnet is left alone rather than given a second gateway. The
    // same address already on the interface counts too (the unit refuses it
    // twice); the factory 192.168.88.1 stays beside ours, so the bench keeps
    // its path to the unit.
    bool have_addr = false;
    for (const auto& r : ros.run("/ip address", "print"))
      have_addr = have_addr ||
                  (member_text(r, "interface") == lan &&
                   (member_text(r, "comment") == "ombrix lan" || member_text(r, "address") == plan->address));
    if (!have_addr)
      ros.run("/ip address", "add",
              props({{"address", plan->address}, {"interface", lan}, {"comment", "ombrix lan"}}));

    serve_dhcp(ros, lan, *plan);
    return Json{{"ok", true}, {"interface", lan}};
  } catch (const std::exception& e) {
    return ox("OX-202", std::string("lan apply failed: ") + e.what());
  }
}

}  // namespace ombrix

#include "agentlib/connectivity.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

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
const char* const kLanComment = "ombrix lan";
const char* const kWanList = "WAN";

// A property as the unit holds it compared with what the agent wants there;
// flags read back as true/false over the API and as yes/no when written.
bool holds(const Row& row, const std::string& key, const std::string& want) {
  if (key == "disabled") return row_disabled(row) == (want == "yes");
  return member_text(row, key) == want;
}

// The id to change `row` by: its .id, or its name on a table without ids.
std::string id_of(const Row& row) {
  const std::string id = member_text(row, ".id");
  return id.empty() ? member_text(row, "name") : id;
}

// Sets on `row` those of `want` that it does not hold yet, in one command;
// true when something was written. An item the operator corrects is changed
// in place, so its id, and whatever refers to it, stays.
bool set_differing(RouterSession& ros, const std::string& menu, const Row& row, const Json& want) {
  Json p = props({{".id", id_of(row)}});
  for (auto it = want.begin(); it != want.end(); ++it)
    if (!holds(row, it.key(), text_of(it.value()))) p[it.key()] = it.value();
  if (p.size() == 1) return false;
  ros.run(menu, "set", p);
  return true;
}

// "applied" is said only after the unit shows the value: a unit that took the
// command and kept the old value is a failure, named by `what`.
void confirm(RouterSession& ros, const std::string& menu, const std::string& key, const std::string& value,
             const Json& want, const std::string& what) {
  const Rows rows = ros.run(menu, "print");
  auto all_held = [&want](const Row& r) {
    for (auto it = want.begin(); it != want.end(); ++it)
      if (!holds(r, it.key(), text_of(it.value()))) return false;
    return true;
  };
  if (find_row(rows, [&](const Row& r) { return member_text(r, key) == value && all_held(r); })) return;
  const Row* row = find_row(rows, key, value);
  if (!row) throw std::runtime_error("the unit shows no " + what);
  for (auto it = want.begin(); it != want.end(); ++it)
    if (!holds(*row, it.key(), text_of(it.value())))
      throw std::runtime_error("the unit kept " + it.key() + "=" + member_text(*row, it.key()) + " on " +
                               what);
}

// What an apply call did, for its reply: the first change it made, or that
// everything was already in place.
struct Outcome {
  std::vector<std::string> changes;
  void note(bool changed, const std::string& what) {
    if (changed) changes.push_back(what);
  }
  Json reply() const {
    std::string detail;
    for (const auto& c : changes) detail += (detail.empty() ? "" : ", ") + c;
    return Json{{"ok", true},
                {"changed", !changes.empty()},
                {"detail", changes.empty() ? "already in place" : detail}};
  }
};

// The uplink joins the WAN list, which the factory firewall guards and whose
// masquerade gives the LAN its way out. A unit set up without the factory
// configuration has no such list: it is made, with the masquerade that
// makes it useful, rather than a member added to a list that does not exist.
void join_wan(RouterSession& ros, const std::string& iface, Outcome& out) {
  if (!any_row(ros.run("/interface list", "print"), "name", kWanList)) {
    ros.run("/interface list", "add", props({{"name", kWanList}, {"comment", "ombrix wan list"}}));
    out.note(true, "WAN list made");
    bool masquerade = false;
    for (const Row& r : ros.run("/ip firewall nat", "print"))
      masquerade = masquerade || (member_text(r, "action") == "masquerade" &&
                                  member_text(r, "out-interface-list") == kWanList && !row_disabled(r));
    if (!masquerade)
      ros.run("/ip firewall nat", "add",
              props({{"chain", "srcnat"},
                     {"action", "masquerade"},
                     {"out-interface-list", kWanList},
                     {"comment", "ombrix wan masquerade"}}));
  }
  bool listed = false;
  for (const Row& m : ros.run("/interface list member", "print"))
    listed = listed || (member_text(m, "list") == kWanList && member_text(m, "interface") == iface);
  if (!listed) {
    ros.run("/interface list member", "add",
            props({{"list", kWanList}, {"interface", iface}, {"comment", "ombrix wan"}}));
    out.note(true, iface + " joined the WAN list");
  }
}

// A DHCP client or an address on a bridge port does nothing on RouterOS: the
// interface leaves the bridge (its port disabled, not removed, so the factory
// layout can be restored) before it becomes the uplink.
void leave_bridge(RouterSession& ros, const std::string& iface, Outcome& out) {
  for (const Row& port : ros.run("/interface bridge port", "print"))
    if (member_text(port, "interface") == iface && !row_disabled(port)) {
      ros.run("/interface bridge port", "set",
              props({{".id", member_text(port, ".id")}, {"disabled", "yes"}}));
      out.note(true, iface + " left the bridge");
    }
}

void wan_dhcp(RouterSession& ros, Outcome& out) {
  // An existing client on ether1 is the operator's or ours; either way it
  // stays as it is, even when disabled.
  if (!any_row(ros.run("/ip dhcp-client", "print"), "interface", "ether1")) {
    ros.run("/ip dhcp-client", "add",
            props({{"interface", "ether1"}, {"disabled", "no"}, {"use-peer-dns", "yes"}}));
    out.note(true, "DHCP client on ether1");
  }
  join_wan(ros, "ether1", out);
  if (!out.changes.empty())
    confirm(ros, "/ip dhcp-client", "interface", "ether1", Json::object(), "DHCP client on ether1");
}

// Our address and route are found by their comments and corrected in place;
// the operator's own items are left as they are.
void wan_static(RouterSession& ros, const std::string& ip, const std::string& gw, Outcome& out) {
  const Rows addrs = ros.run("/ip address", "print");
  const Json want_addr = props({{"address", ip}, {"interface", "ether1"}});
  if (const Row* ours = find_row(addrs, "comment", "ombrix wan static")) {
    const std::string was = member_text(*ours, "address");
    out.note(set_differing(ros, "/ip address", *ours, want_addr),
             "static address " + ip + " (was " + was + ")");
  } else if (!find_row(addrs, [&](const Row& r) {
               return member_text(r, "interface") == "ether1" && member_text(r, "address") == ip;
             })) {
    ros.run("/ip address", "add",
            props({{"address", ip}, {"interface", "ether1"}, {"comment", "ombrix wan static"}}));
    out.note(true, "static address " + ip);
  }
  if (!gw.empty()) {
    const Rows routes = ros.run("/ip route", "print");
    const Json want_route = props({{"dst-address", "0.0.0.0/0"}, {"gateway", gw}});
    if (const Row* ours = find_row(routes, "comment", "ombrix wan gw")) {
      const std::string was = member_text(*ours, "gateway");
      out.note(set_differing(ros, "/ip route", *ours, want_route), "gateway " + gw + " (was " + was + ")");
    } else {
      ros.run("/ip route", "add",
              props({{"dst-address", "0.0.0.0/0"}, {"gateway", gw}, {"comment", "ombrix wan gw"}}));
      out.note(true, "gateway " + gw);
    }
  }
  join_wan(ros, "ether1", out);
  if (out.changes.empty()) return;
  confirm(ros, "/ip address", "interface", "ether1", props({{"address", ip}}), "static address on ether1");
  if (!gw.empty())
    confirm(ros, "/ip route", "comment", "ombrix wan gw", props({{"gateway", gw}}), "static gateway");
}

// One PPPoE client on ether1 (a second would dial the provider twice); new
// credentials are written into it.
void wan_pppoe(RouterSession& ros, const std::string& user, const std::string& password, Outcome& out) {
  auto client = [&ros]() -> std::optional<Row> {
    const Rows rows = ros.run("/interface pppoe-client", "print");
    const Row* r = find_row(rows, "interface", "ether1");
    return r ? std::optional<Row>(*r) : std::nullopt;
  };
  std::optional<Row> ours = client();
  if (!ours) {
    ros.run("/interface pppoe-client", "add",
            props({{"interface", "ether1"},
                   {"user", user},
                   {"password", password},
                   {"disabled", "no"},
                   {"add-default-route", "yes"},
                   {"use-peer-dns", "yes"}}));
    out.note(true, "PPPoE client on ether1");
    // The unit names the client; the add reply carries only its id.
    ours = client();
    if (!ours) throw std::runtime_error("the unit shows no PPPoE client on ether1");
  } else {
    // A unit that does not print the password gets it written each time.
    Json want = props({{"user", user}, {"password", password}});
    Row seen = *ours;
    if (!seen.contains("password")) seen["password"] = nullptr;
    out.note(set_differing(ros, "/interface pppoe-client", seen, want), "PPPoE credentials of " + user);
  }
  const std::string name = member_text(*ours, "name");
  if (name.empty()) throw std::runtime_error("the unit shows no name for the PPPoE client");
  join_wan(ros, name, out);
  if (!out.changes.empty())
    confirm(ros, "/interface pppoe-client", "interface", "ether1", props({{"user", user}}),
            "PPPoE client on ether1");
}

// The DHCP part of the LAN: pool and network first, the server last, so a
// set-up cut off half way is completed by the next call instead of being
// taken for finished. An interface serves one DHCP server: one it already has
// (the factory "defconf" on the bridge) is taken over under our names rather
// than joined by a second, which the unit would refuse. Our earlier pool,
// network and server are brought to the new subnet in place.
void serve_dhcp(RouterSession& ros, const std::string& lan, const LanPlan& plan,
                const std::string& old_gateway, Outcome& out) {
  const Rows pools = ros.run("/ip pool", "print");
  if (const Row* pool = find_row(pools, "name", kLanPool))
    out.note(set_differing(ros, "/ip pool", *pool, props({{"ranges", plan.pool}})), "pool " + plan.pool);
  else {
    ros.run("/ip pool", "add", props({{"name", kLanPool}, {"ranges", plan.pool}}));
    out.note(true, "pool " + plan.pool);
  }

  const Rows networks = ros.run("/ip dhcp-server network", "print");
  const Json want_net =
      props({{"address", plan.network}, {"gateway", plan.gateway}, {"dns-server", "8.8.8.8"}});
  const Row* net = find_row(networks, "comment", kLanComment);
  if (!net) net = find_row(networks, "address", plan.network);
  if (!net && !old_gateway.empty()) net = find_row(networks, "gateway", old_gateway);
  if (net)
    out.note(set_differing(ros, "/ip dhcp-server network", *net, want_net), "DHCP network " + plan.network);
  else {
    ros.run("/ip dhcp-server network", "add",
            props({{"address", plan.network},
                   {"gateway", plan.gateway},
                   {"dns-server", "8.8.8.8"},
                   {"comment", kLanComment}}));
    out.note(true, "DHCP network " + plan.network);
  }

  const Rows servers = ros.run("/ip dhcp-server", "print");
  const Json want_server = props({{"interface", lan}, {"address-pool", kLanPool}, {"disabled", "no"}});
  if (const Row* ours = find_row(servers, "name", kLanServer)) {
    out.note(set_differing(ros, "/ip dhcp-server", *ours, want_server), "DHCP server on " + lan);
  } else if (const Row* existing = find_row(servers, "interface", lan)) {
    ros.run("/ip dhcp-server", "set",
            props({{".id", id_of(*existing)},
                   {"name", kLanServer},
                   {"address-pool", kLanPool},
                   {"disabled", "no"}}));
    out.note(true, "DHCP server on " + lan + " taken over");
  } else {
    ros.run(
        "/ip dhcp-server", "add",
        props({{"name", kLanServer}, {"interface", lan}, {"address-pool", kLanPool}, {"disabled", "no"}}));
    out.note(true, "DHCP server on " + lan);
  }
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

// What the operator typed cannot be written: nothing was sent, and the advice
// is about the input, not the unit.
static Json input_fault(const std::string& detail, const std::string& fix) {
  Json f = ox("OX-202", detail);
  f["label"] = "Input not accepted";
  f["fix"] = fix;
  return f;
}

Json apply_wan(RouterSession& ros, const std::string& mode, const std::string& ip, const std::string& gw,
               const std::string& user, const std::string& password) {
  if (mode != "dhcp" && mode != "static" && mode != "pppoe")
    return input_fault("unknown wan mode '" + mode + "'", "Choose DHCP, static or PPPoE");
  if (mode == "static" && ip.empty())
    return input_fault("static WAN needs an address",
                       "Enter the WAN address with its prefix length, e.g. 203.0.113.10/24");
  Outcome out;
  try {
    if (mode == "dhcp")
      wan_dhcp(ros, out);
    else if (mode == "static")
      wan_static(ros, ip, gw, out);
    else
      wan_pppoe(ros, user, password, out);
  } catch (const std::exception& e) {
    return ox("OX-202", std::string("wan apply failed: ") + e.what());
  }
  return out.reply();
}

Json apply_wifi_station(RouterSession& ros, const std::string& ssid, const std::string& password) {
  Outcome out;
  try {
    // The profile first: the interface refers to it by name.
    const Json profile = props(
        {{"authentication-types", "wpa2-psk"}, {"mode", "dynamic-keys"}, {"wpa2-pre-shared-key", password}});
    const Rows profiles = ros.run("/interface wireless security-profiles", "print");
    if (const Row* ours = find_row(profiles, "name", "ombrix-station")) {
      // A unit that does not print the key gets it written each time.
      Row seen = *ours;
      if (!seen.contains("wpa2-pre-shared-key")) seen["wpa2-pre-shared-key"] = nullptr;
      out.note(set_differing(ros, "/interface wireless security-profiles", seen, profile), "WiFi password");
    } else {
      Json p = props({{"name", "ombrix-station"}});
      p.update(profile);
      ros.run("/interface wireless security-profiles", "add", p);
      out.note(true, "WiFi password");
    }
    const Rows radios = ros.run("/interface wireless", "print");
    const Row* radio =
        find_row(radios, [](const Row& r) { return member_text(r, "name").rfind("wlan", 0) == 0; });
    if (!radio) return ox("OX-201", "no wireless interface found");
    const Row wlan_row = *radio;
    const std::string wlan = member_text(wlan_row, "name");
    leave_bridge(ros, wlan, out);
    join_wan(ros, wlan, out);
    const Json station = props(
        {{"mode", "station"}, {"ssid", ssid}, {"security-profile", "ombrix-station"}, {"disabled", "no"}});
    out.note(set_differing(ros, "/interface wireless", wlan_row, station),
             "station of " + ssid + " on " + wlan);
    if (!any_row(ros.run("/ip dhcp-client", "print"), "interface", wlan)) {
      ros.run("/ip dhcp-client", "add",
              props({{"interface", wlan}, {"disabled", "no"}, {"use-peer-dns", "yes"}}));
      out.note(true, "DHCP client on " + wlan);
    }
    if (!out.changes.empty()) {
      confirm(ros, "/interface wireless", "name", wlan, props({{"mode", "station"}, {"ssid", ssid}}), wlan);
      confirm(ros, "/interface wireless security-profiles", "name", "ombrix-station",
              props({{"authentication-types", "wpa2-psk"}}), "security profile ombrix-station");
    }
  } catch (const std::exception& e) {
    return ox("OX-202", std::string("wifi apply failed: ") + e.what());
  }
  return out.reply();
}

Json apply_lan(RouterSession& ros, const std::string& subnet) {
  // Checked before anything is written: a pool or network built from a text
  // that is no IPv4 prefix would be refused half way or, worse, accepted wrong.
  const std::optional<LanPlan> plan = lan_plan(subnet);
  if (!plan)
    return input_fault(
        "lan apply failed: subnet '" + subnet + "' is not a host address with a prefix length of 8 to 30",
        "Enter the gateway address with its prefix length, e.g. 192.168.188.1/24");
  Outcome out;
  std::string replaced;
  try {
    // An address on a bridge port would not route: the factory bridge takes it.
    const std::string lan =
        any_row(ros.run("/interface bridge port", "print"), "interface", "ether2") ? "bridge" : "ether2";

    // Our earlier LAN address, found by interface and comment, is moved to
    // the new subnet in place; the same address already on the interface
    // counts too (the unit refuses it twice). The operator's own addresses,
    // the factory 192.168.88.1 among them, stay: the bench keeps its path.
    const Rows addrs = ros.run("/ip address", "print");
    const Row* ours = find_row(addrs, [&](const Row& r) {
      return member_text(r, "interface") == lan && member_text(r, "comment") == kLanComment;
    });
    const Row* same = find_row(addrs, [&](const Row& r) {
      return member_text(r, "interface") == lan && member_text(r, "address") == plan->address;
    });
    std::string old_gateway;
    if (ours && member_text(*ours, "address") != plan->address && !same) {
      replaced = member_text(*ours, "address");
      old_gateway = replaced.substr(0, replaced.find('/'));
      set_differing(ros, "/ip address", *ours, props({{"address", plan->address}}));
      out.note(true, "LAN " + plan->address + " on " + lan + " replaces " + replaced);
    } else if (!ours && !same) {
      ros.run("/ip address", "add",
              props({{"address", plan->address}, {"interface", lan}, {"comment", kLanComment}}));
      out.note(true, "LAN " + plan->address + " on " + lan);
    }
    serve_dhcp(ros, lan, *plan, old_gateway, out);
    if (!out.changes.empty()) {
      confirm(ros, "/ip address", "address", plan->address, props({{"interface", lan}}),
              "LAN address " + plan->address);
      confirm(ros, "/ip dhcp-server network", "address", plan->network, props({{"gateway", plan->gateway}}),
              "DHCP network " + plan->network);
      confirm(ros, "/ip dhcp-server", "name", kLanServer,
              props({{"interface", lan}, {"address-pool", kLanPool}}),
              "DHCP server " + std::string(kLanServer));
    }
    Json reply = out.reply();
    reply["interface"] = lan;
    if (!replaced.empty()) reply["replaced"] = replaced;
    return reply;
  } catch (const std::exception& e) {
    return ox("OX-202", std::string("lan apply failed: ") + e.what());
  }
}

bool UnitUplinks::in_wan(const std::string& iface) const {
  for (const auto& w : wan)
    if (w == iface) return true;
  return false;
}

UnitUplinks read_uplinks(RouterSession& ros) {
  auto rows_of = [&ros](const char* menu) -> Rows {
    try {
      return ros.run(menu, "print");
    } catch (const RouterLinkError&) {
      throw;
    } catch (const RouterError&) {
      return {};  // the unit has no such menu
    }
  };
  UnitUplinks out;
  auto add = [&out](const std::string& iface) {
    if (iface.empty()) return;
    for (const auto& u : out.uplinks)
      if (u == iface) return;
    out.uplinks.push_back(iface);
  };
  for (const Row& r : rows_of("/ip dhcp-client"))
    if (!row_disabled(r)) add(member_text(r, "interface"));
  for (const Row& r : rows_of("/ip address"))
    if (member_text(r, "comment") == "ombrix wan static" && !row_disabled(r))
      add(member_text(r, "interface"));
  for (const Row& r : rows_of("/interface pppoe-client"))
    if (!row_disabled(r)) add(member_text(r, "name"));
  for (const Row& r : rows_of("/interface wireless"))
    if (member_text(r, "mode") == "station" && !row_disabled(r)) add(member_text(r, "name"));
  for (const Row& r : rows_of("/interface lte"))
    if (!row_disabled(r)) add(member_text(r, "name"));
  for (const Row& m : rows_of("/interface list member"))
    if (member_text(m, "list") == kWanList && !row_disabled(m))
      out.wan.push_back(member_text(m, "interface"));
  return out;
}

}  // namespace ombrix

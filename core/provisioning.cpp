#include "core/provisioning.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agentlib/connectivity.h"
#include "core/address.h"
#include "core/portal.h"
#include "core/portal_reply.h"
#include "core/state.h"

namespace ombrix {

namespace {

const char* const kEllipsis = "\xE2\x80\xA6";  // U+2026, one character in the detail
const char* const kTunnelNets[] = {"10.200.0.0/16", "100.64.0.0/10"};
const char* const kMgmtPorts[] = {"8291", "8728", "22"};

// A member the run cannot do without; its absence ends the run with a text
// that names it.
const Json& need(const Json& rec, const char* key, const std::string& where) {
  if (!present(rec, key)) throw std::runtime_error(where + " has no " + key);
  return rec.at(key);
}

// A member whose empty text is as good as none: the run cannot address a
// tunnel or map a LAN with it.
std::string need_text(const Json& rec, const char* key, const std::string& where) {
  const std::string v = text_of(need(rec, key, where));
  if (v.empty()) throw std::runtime_error(where + " has no " + key);
  return v;
}

// Saturating decimal read, so "99999999999999999999.0" compares as large.
long long digits_value(const std::string& s, size_t from, size_t to) {
  long long v = 0;
  for (size_t i = from; i < to; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > 1000000000LL) return 1000000000LL;
  }
  return v;
}

}  // namespace

bool firmware_ok(const std::string& version) {
  size_t i = 0;
  while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) ++i;
  if (i == 0 || i >= version.size() || version[i] != '.') return false;
  const size_t minor_from = i + 1;
  size_t j = minor_from;
  while (j < version.size() && std::isdigit(static_cast<unsigned char>(version[j]))) ++j;
  if (j == minor_from) return false;
  const long long major = digits_value(version, 0, i);
  const long long minor = digits_value(version, minor_from, j);
  return major > 7 || (major == 7 && minor >= 19);
}

std::string lan_gateway(const Json& lan_subnet) {
  const auto p = parse_lan_prefix(text_of(lan_subnet));
  if (!p) return "";
  return format_ipv4(p->network() + 1) + "/" + std::to_string(p->length);
}

ProvisionRun::ProvisionRun(const Json& intent_, std::string token_, std::shared_ptr<RouterSession> router,
                           StepCallback on_step_)
    : intent(intent_), token(std::move(token_)), ros(std::move(router)), on_step(std::move(on_step_)) {
  alloc = need(intent, "alloc", "intent");
  hub = need(intent, "hub", "intent");
  if (!alloc.is_object()) throw std::runtime_error("intent has no usable alloc");
  if (!hub.is_object()) throw std::runtime_error("intent has no usable hub");
  apn = text_of(need(intent, "apn", "intent"));
  session_id = need(intent, "session_id", "intent");
}

std::string ProvisionRun::session_path(const std::string& leaf) const {
  return "/provisioning/sessions/" + text_of(session_id) + "/" + leaf;
}

bool ProvisionRun::_event(const std::string& step, bool ok, const Json& detail) {
  // A portal that is down or refuses the event must not stop the run.
  _post(session_path("events"), Json{{"step", step}, {"ok", ok}, {"detail", detail}}, token);
  if (on_step) on_step(step, ok, detail);
  return ok;
}

// ---- the configuration ------------------------------------------------------

bool ProvisionRun::_apply_config() {
  // Checked before anything is written: the LAN, its DHCP part and the NETMAP
  // pair all come from it.
  const std::string lan_subnet = need_text(alloc, "lan_subnet", "allocation");
  const std::string gateway = lan_gateway(lan_subnet);
  if (gateway.empty())
    return _event("apply-config", false,
                  "lan setup failed: lan apply failed: subnet '" + lan_subnet +
                      "' is not an IPv4 network with a prefix length of 8 to 30");
  const auto site = parse_lan_prefix(lan_subnet);
  const std::string lan_network = format_ipv4(site->network()) + "/" + std::to_string(site->length);

  _identity();
  _tunnel_interface();
  _hub_peer();
  _tunnel_address(need_text(alloc, "tunnel_ip", "allocation"));
  _tunnel_routes();
  if (!_lan(gateway) || !_monitoring_user() || !_mgmt_rules()) return false;
  _netmap(lan_network);
  return true;
}

// Written on every run.
void ProvisionRun::_identity() {
  std::string identity = member_text(alloc, "device_name");
  if (identity.empty()) identity = "Ombrix-Edge";
  ros->run("/system identity", "set", Json{{"name", identity}});
}

// device-keygen has normally made it already.
void ProvisionRun::_tunnel_interface() {
  if (!any_row(ros->run("/interface wireguard", "print"), "name", "wg-hub"))
    ros->run("/interface wireguard", "add", Json{{"name", "wg-hub"}, {"mtu", 1350}});
}

// The hub's peer as the portal names it now: a peer left from an earlier hub
// (another key or endpoint) would never shake hands, so it is corrected in
// place; the pre-shared key is renewed when the run holds one.
void ProvisionRun::_hub_peer() {
  Json want = Json::object();
  want["public-key"] = need(hub, "public_key", "hub");
  want["endpoint-address"] = need(hub, "host", "hub");
  want["endpoint-port"] = need(hub, "listen_port", "hub");
  want["allowed-address"] = "10.200.0.0/16,100.64.0.0/10";
  const Rows peers = ros->run("/interface wireguard peers", "print");
  if (const Row* peer = find_row(peers, "name", "hub")) {
    const std::string id = member_text(*peer, ".id");
    Json p{{".id", id.empty() ? "hub" : id}};
    for (auto it = want.begin(); it != want.end(); ++it)
      if (member_text(*peer, it.key()) != text_of(it.value())) p[it.key()] = it.value();
    if (!psk.empty()) p["preshared-key"] = psk;
    if (p.size() > 1) ros->run("/interface wireguard peers", "set", p);
    return;
  }
  Json p = Json::object();
  p["interface"] = "wg-hub";
  p["name"] = "hub";
  p.update(want);
  p["persistent-keepalive"] = "25s";
  if (!psk.empty()) p["preshared-key"] = psk;
  ros->run("/interface wireguard peers", "add", p);
}

void ProvisionRun::_tunnel_address(const std::string& tunnel_ip) {
  for (const auto& r : ros->run("/ip address", "print"))
    if (member_text(r, "address").rfind(tunnel_ip + "/", 0) == 0) return;
  ros->run("/ip address", "add", Json{{"address", tunnel_ip + "/32"}, {"interface", "wg-hub"}});
}

// Any route to the same destination counts, whatever its gateway.
void ProvisionRun::_tunnel_routes() {
  const Rows routes = ros->run("/ip route", "print");
  for (const char* net : kTunnelNets)
    if (!any_row(routes, "dst-address", net))
      ros->run("/ip route", "add",
               Json{{"dst-address", net}, {"gateway", "wg-hub"}, {"comment", "ombrix tunnel routes"}});
}

// The site's LAN with its DHCP server.
bool ProvisionRun::_lan(const std::string& gateway) {
  const Json lan = apply_lan(*ros, gateway);
  if (lan.is_object() && lan.value("ok", Json(false)) == Json(true)) {
    lan_interface = member_text(lan, "interface");
    lan_replaced = member_text(lan, "replaced");
    return true;
  }
  const std::string why = present(lan, "detail") ? text_of(lan["detail"]) : dumps(lan);
  return _event("apply-config", false, "lan setup failed: " + why);
}

// Read-only monitoring user, only when the portal gave it a password.
bool ProvisionRun::_monitoring_user() {
  try {
    const std::string monitor_pw = member_text(alloc, "monitor_password");
    if (!any_row(ros->run("/user", "print"), "name", "readmon") && !monitor_pw.empty())
      ros->run("/user", "add",
               Json{{"name", "readmon"},
                    {"group", "read"},
                    {"password", monitor_pw},
                    {"comment", "ombrix lease poller"}});
    return true;
  } catch (const std::exception& e) {
    return _event("apply-config", false, std::string("readmon creation failed: ") + e.what());
  }
}

// Management through the tunnel, ahead of the default drop rule. Each port is
// its own key, so a run cut off after the first rule is completed by the next
// one rather than taken for done. A rule of ours that stands after the drop
// rule (the drop rule was put back later, or moved) admits nothing: it is
// moved ahead of it.
bool ProvisionRun::_mgmt_rules() {
  try {
    auto drop_of = [](const Rows& rules) -> std::size_t {
      for (std::size_t i = 0; i < rules.size(); ++i)
        if (member_text(rules[i], "comment").find("drop all not coming from LAN") != std::string::npos)
          return i;
      return rules.size();
    };
    const Rows rules = ros->run("/ip firewall filter", "print");
    const std::size_t drop = drop_of(rules);
    const std::string drop_id = drop < rules.size() ? member_text(rules[drop], ".id") : "";
    std::string late;  // our rules after the drop rule, by id
    for (const char* port : kMgmtPorts) {
      std::size_t at = rules.size();
      for (std::size_t i = 0; i < rules.size() && at == rules.size(); ++i)
        if (member_text(rules[i], "comment") == "ombrix tunnel mgmt" &&
            member_text(rules[i], "dst-port") == port)
          at = i;
      if (at < rules.size()) {
        if (at > drop && !drop_id.empty()) late += (late.empty() ? "" : ",") + member_text(rules[at], ".id");
        continue;
      }
      Json p{{"chain", "input"},         {"action", "accept"},
             {"protocol", "tcp"},        {"src-address", "10.200.0.0/16"},
             {"in-interface", "wg-hub"}, {"comment", "ombrix tunnel mgmt"},
             {"dst-port", port}};
      if (!drop_id.empty()) p["place-before"] = drop_id;
      ros->run("/ip firewall filter", "add", p);
    }
    if (!late.empty())
      ros->run("/ip firewall filter", "move", Json{{"numbers", late}, {"destination", drop_id}});
    return true;
  } catch (const std::exception& e) {
    return _event("apply-config", false, std::string("tunnel mgmt rules failed: ") + e.what());
  }
}

// The NETMAP pair mapping the site's LAN network onto its virtual subnet. A
// pair left from an earlier allocation, found by its comment, is brought to
// this one in place: a map onto a network the unit no longer has would pass
// nothing.
void ProvisionRun::_netmap(const std::string& lan_network) {
  const std::string site = text_of(need(alloc, "site_id", "allocation"));
  const std::string virtual_subnet = need_text(alloc, "virtual_subnet", "allocation");
  const Rows nat = ros->run("/ip firewall nat", "print");
  const struct {
    std::string comment;
    Json want;
  } pair[] = {{"ombrix netmap in site-" + site, Json{{"chain", "dstnat"},
                                                     {"dst-address", virtual_subnet},
                                                     {"action", "netmap"},
                                                     {"to-addresses", lan_network}}},
              {"ombrix netmap out site-" + site, Json{{"chain", "srcnat"},
                                                      {"src-address", lan_network},
                                                      {"action", "netmap"},
                                                      {"to-addresses", virtual_subnet}}}};
  for (const auto& rule : pair) {
    if (const Row* have = find_row(nat, "comment", rule.comment)) {
      Json p{{".id", member_text(*have, ".id")}};
      for (auto it = rule.want.begin(); it != rule.want.end(); ++it)
        if (member_text(*have, it.key()) != text_of(it.value())) p[it.key()] = it.value();
      if (p.size() > 1) ros->run("/ip firewall nat", "set", p);
      continue;
    }
    Json p = rule.want;
    p["comment"] = rule.comment;
    ros->run("/ip firewall nat", "add", p);
  }
}

// ---- the ladder ---------------------------------------------------------------

bool ProvisionRun::run() {
  std::string version, pubkey;
  if (!_connect(version) || !_firmware(version)) return false;
  // Every allocation and hub member the later steps name, read before the
  // first write: a run that must stop for a missing one changes nothing.
  const std::string hub_detail =
      "hub " + text_of(need(hub, "host", "hub")) + ":" + text_of(need(hub, "listen_port", "hub"));
  const std::string alloc_detail = "site #" + text_of(need(alloc, "site_id", "allocation")) + " virtual " +
                                   need_text(alloc, "virtual_subnet", "allocation") + " tunnel " +
                                   need_text(alloc, "tunnel_ip", "allocation");
  if (!_pw_rotate()) return false;
  _event("hub-info", true, hub_detail);
  _event("allocate", true, alloc_detail);
  return _device_keygen(pubkey) && _publish_key(pubkey) && _apply_config_step() && _verify();
}

// The first command on the router; its reply carries the version.
bool ProvisionRun::_connect(std::string& version) {
  try {
    const Rows res = ros->run("/system resource", "print");
    if (!res.empty()) version = member_text(res.front(), "version");
  } catch (const std::exception& e) {
    return _event("connect", false, std::string("connection failed: ") + e.what());
  }
  return _event("connect", true, "connected to router");
}

bool ProvisionRun::_firmware(const std::string& version) {
  if (!firmware_ok(version)) return _event("firmware", false, "RouterOS '" + version + "' - need >= 7.19");
  return _event("firmware", true, "RouterOS " + version);
}

// Over the same session: the operator's password only opened it.
bool ProvisionRun::_pw_rotate() {
  const std::string new_admin_pw = member_text(alloc, "admin_password");
  if (new_admin_pw.empty()) return _event("pw-rotate", true, "skipped (already rotated)");
  try {
    const Rows users = ros->run("/user", "print");
    const Row* admin = find_row(users, "name", "admin");
    if (!admin) return _event("pw-rotate", false, "no admin user on router");
    const std::string id = member_text(*admin, ".id");
    // Remembered before it is sent: a set whose reply is lost may still have
    // taken effect on the unit.
    if (!unit_address.empty()) remember_unit_password(unit_address, new_admin_pw);
    ros->run("/user", "set", Json{{".id", id.empty() ? "admin" : id}, {"password", new_admin_pw}});
  } catch (const std::exception& e) {
    return _event("pw-rotate", false, std::string("password rotation failed: ") + e.what());
  }
  return _event("pw-rotate", true, "admin password rotated");
}

// The router makes its own key pair; only its public key leaves the router,
// and only a key the router itself reports is published.
bool ProvisionRun::_device_keygen(std::string& pubkey) {
  try {
    auto wg_key = [this]() -> std::optional<std::string> {
      const Rows ifaces = ros->run("/interface wireguard", "print");
      const Row* wg = find_row(ifaces, "name", "wg-hub");
      return wg ? std::optional<std::string>(member_text(*wg, "public-key")) : std::nullopt;
    };
    if (std::optional<std::string> existing = wg_key()) {
      pubkey = *existing;
    } else {
      const Rows added = ros->run(
          "/interface wireguard", "add",
          Json{{"name", "wg-hub"}, {"mtu", 1350}, {"comment", "tunnel out to hub"}, {"listen-port", 13231}});
      if (!added.empty()) pubkey = member_text(added.front(), "public-key");
      // A real router's add reply carries only the new id: read the key the
      // router generated back from the interface.
      if (pubkey.empty()) pubkey = wg_key().value_or("");
    }
  } catch (const std::exception& e) {
    return _event("device-keygen", false, e.what());
  }
  if (pubkey.empty()) return _event("device-keygen", false, "router reported no public key for wg-hub");
  return _event("device-keygen", true, "pubkey " + pubkey.substr(0, 16) + kEllipsis);
}

bool ProvisionRun::_publish_key(const std::string& pubkey) {
  const PortalReply pub = _post(session_path("pubkey"), Json{{"pubkey", pubkey}}, token);
  if (pub.status != 200)
    return _event("publish-key", false, present(pub.body, "detail") ? pub.body["detail"] : Json(pub.status));
  psk = member_text(pub.body, "preshared_key");
  return _event("publish-key", true, "hub peer written");
}

bool ProvisionRun::_apply_config_step() {
  bool applied = false;
  try {
    applied = _apply_config();
  } catch (const std::exception& e) {
    return _event("apply-config", false, std::string("apply failed: ") + e.what());
  }
  if (!applied) return _event("apply-config", false, "config apply incomplete");
  if (!lan_replaced.empty())
    return _event("apply-config", true,
                  "router configured - LAN " + lan_gateway(need(alloc, "lan_subnet", "allocation")) + " on " +
                      lan_interface + " replaces " + lan_replaced);
  return _event("apply-config", true, "router configured");
}

// The unit's end state, read back from the unit: what the portal and the site
// rely on once the run says "registered". Not guarded: a router error here
// ends the run as crashed. Each check is "name:pass" or "name:FAIL (why)".
bool ProvisionRun::_verify() {
  const Rows nat = ros->run("/ip firewall nat", "print");
  const Rows peers = ros->run("/interface wireguard peers", "print");
  const Rows addrs = ros->run("/ip address", "print");
  const Rows ifaces = ros->run("/interface wireguard", "print");
  const Rows networks = ros->run("/ip dhcp-server network", "print");
  const Rows filter = ros->run("/ip firewall filter", "print");
  const UnitUplinks uplinks = read_uplinks(*ros);

  const std::string vsub = need_text(alloc, "virtual_subnet", "allocation");
  const std::string tip = need_text(alloc, "tunnel_ip", "allocation");
  const std::string gateway = lan_gateway(need(alloc, "lan_subnet", "allocation"));
  const auto site = parse_lan_prefix(gateway);
  const std::string lan_network =
      site ? format_ipv4(site->network()) + "/" + std::to_string(site->length) : std::string();
  const std::string lan_gw = gateway.substr(0, gateway.find('/'));

  std::vector<std::pair<std::string, std::string>> checks;  // name, "" or why it failed
  auto check = [&checks](const char* name, std::string why) { checks.emplace_back(name, std::move(why)); };

  // The site's LAN: the gateway address on the LAN interface and its DHCP network.
  {
    std::string why;
    const Row* addr = find_row(addrs, [&](const Row& r) {
      return member_text(r, "address") == gateway &&
             (lan_interface.empty() || member_text(r, "interface") == lan_interface) && !row_disabled(r);
    });
    if (!addr)
      why = gateway + " not on the LAN";
    else if (!find_row(networks, [&](const Row& r) {
               return member_text(r, "address") == lan_network && member_text(r, "gateway") == lan_gw;
             }))
      why = "no DHCP network " + lan_network;
    check("lan", why);
  }
  // The NETMAP pair maps the virtual subnet onto that LAN network.
  {
    const bool in = find_row(nat, [&](const Row& r) {
      return member_text(r, "chain") == "dstnat" && member_text(r, "action") == "netmap" &&
             member_text(r, "dst-address") == vsub && member_text(r, "to-addresses") == lan_network &&
             !row_disabled(r);
    });
    const bool out = find_row(nat, [&](const Row& r) {
      return member_text(r, "chain") == "srcnat" && member_text(r, "action") == "netmap" &&
             member_text(r, "src-address") == lan_network && member_text(r, "to-addresses") == vsub &&
             !row_disabled(r);
    });
    check("netmap", in && out ? "" : vsub + " not mapped to " + lan_network);
  }
  check("wireguard", any_row(ifaces, "name", "wg-hub") ? "" : "no interface wg-hub");
  {
    std::string why;
    const Row* peer = find_row(peers, "name", "hub");
    if (!peer) {
      why = "no peer hub";
    } else {
      const std::string allowed = member_text(*peer, "allowed-address");
      if (member_text(*peer, "public-key") != text_of(need(hub, "public_key", "hub")))
        why = "other public key";
      else if (member_text(*peer, "endpoint-address") != text_of(need(hub, "host", "hub")) ||
               member_text(*peer, "endpoint-port") != text_of(need(hub, "listen_port", "hub")))
        why =
            "endpoint " + member_text(*peer, "endpoint-address") + ":" + member_text(*peer, "endpoint-port");
      else if (allowed.find("10.200.0.0/16") == std::string::npos ||
               allowed.find("100.64.0.0/10") == std::string::npos)
        why = "allowed " + allowed;
      else if (member_text(*peer, "interface") != "wg-hub")
        why = "not on wg-hub";
    }
    check("hub-peer", why);
  }
  check("tunnel-addr", find_row(addrs,
                                [&](const Row& r) {
                                  return member_text(r, "address").rfind(tip + "/", 0) == 0 &&
                                         member_text(r, "interface") == "wg-hub";
                                })
                           ? ""
                           : tip + " not on wg-hub");
  // The management rules stand ahead of the factory drop rule, or they
  // admit nothing.
  {
    std::string why;
    std::size_t drop = filter.size();
    for (std::size_t i = 0; i < filter.size() && drop == filter.size(); ++i)
      if (member_text(filter[i], "comment").find("drop all not coming from LAN") != std::string::npos &&
          !row_disabled(filter[i]))
        drop = i;
    for (const char* port : kMgmtPorts) {
      std::size_t at = filter.size();
      for (std::size_t i = 0; i < filter.size() && at == filter.size(); ++i)
        if (member_text(filter[i], "comment") == "ombrix tunnel mgmt" &&
            member_text(filter[i], "dst-port") == port && !row_disabled(filter[i]))
          at = i;
      if (at == filter.size())
        why = std::string("no rule for ") + port;
      else if (at > drop)
        why = std::string("rule for ") + port + " after the drop rule";
      if (!why.empty()) break;
    }
    check("mgmt-rules", why);
  }
  // The unit's uplink is in the WAN list, so the factory masquerade covers it.
  {
    std::string why;
    if (uplinks.uplinks.empty()) why = "no uplink";
    for (const auto& u : uplinks.uplinks)
      if (!uplinks.in_wan(u)) {
        why = u + " not in the WAN list";
        break;
      }
    check("uplink-wan", why);
  }

  bool ok = true;
  std::string detail;
  for (const auto& [name, why] : checks) {
    ok = ok && why.empty();
    detail += (detail.empty() ? "" : ", ") + name + ":" + (why.empty() ? "pass" : "FAIL (" + why + ")");
  }
  return _event("verify", ok, detail);
}

bool ProvisionRun::register_(bool ok) {
  _event("register", ok, ok ? "device registered" : "registration failed");
  return _post(session_path("complete"), Json{{"ok", ok}}, token).status == 200;
}

namespace {

struct UnitPasswords {
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> by_unit;
};

UnitPasswords& unit_passwords() {
  static UnitPasswords* kept = new UnitPasswords;  // used by run threads until the process ends
  return *kept;
}

// A bench sees a few units a day and a unit a few runs: bounds that no
// session reaches, and that hold the memory small whatever runs.
constexpr std::size_t kUnitsRemembered = 64;
constexpr std::size_t kPasswordsPerUnit = 4;

}  // namespace

void remember_unit_password(const std::string& ip, const std::string& pw) {
  UnitPasswords& m = unit_passwords();
  std::lock_guard<std::mutex> g(m.lock);
  if (!m.by_unit.count(ip) && m.by_unit.size() >= kUnitsRemembered) m.by_unit.erase(m.by_unit.begin());
  std::vector<std::string>& pws = m.by_unit[ip];
  pws.erase(std::remove(pws.begin(), pws.end(), pw), pws.end());
  pws.insert(pws.begin(), pw);
  if (pws.size() > kPasswordsPerUnit) pws.resize(kPasswordsPerUnit);
}

std::vector<std::string> remembered_unit_passwords(const std::string& ip) {
  UnitPasswords& m = unit_passwords();
  std::lock_guard<std::mutex> g(m.lock);
  auto it = m.by_unit.find(ip);
  return it == m.by_unit.end() ? std::vector<std::string>{} : it->second;
}

void on_step(const std::string& step, bool ok, const Json& detail) {
  Json shown = kept(detail);
  // One locked change, so a reader never sees a passed step with nothing
  // active after it.
  std::lock_guard<std::mutex> g(STATE_LOCK);
  StepRecord* rec = STATE.step(step);
  if (!rec) return;
  *rec = StepRecord{ok ? "pass" : "fail", std::move(shown)};
  if (!ok || rec == &STATE.steps.back()) return;
  StepRecord& next = rec[1];
  if (next.state == "pending") next = StepRecord{"active", ""};
}

namespace {

struct Claim {
  std::string token;
  Json intent;
};

// Posts the claim; a refusal, or a reply that cannot drive a run, ends the
// run here ("claim failed") rather than leaving the agent in "claiming",
// which would refuse every later start.
std::optional<Claim> claim_session(const std::string& pair, const std::string& ip) {
  PortalReply claim = _post("/provisioning/sessions/claim", Json{{"pair_code", pair}, {"router_ip", ip}});
  if (claim.status != 200) {
    _set("failed", "claim failed",
         present(claim.body, "detail") ? text_of(claim.body["detail"])
                                       : "claim failed (HTTP " + std::to_string(claim.status) + ")");
    return std::nullopt;
  }
  if (std::string gap = claim_reply_gap(claim.body); !gap.empty()) {
    _set("failed", "claim failed", "claim reply has no " + gap);
    return std::nullopt;
  }
  return Claim{claim.body["token"].get<std::string>(), claim.body["intent"]};
}

// The unit refused every password the run could try, one of which an
// earlier run may have set.
struct PasswordChanged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool login_refused(const RouterError& e) { return std::string(e.what()).rfind("login failed", 0) == 0; }

// The run's own session. A run that stopped after "pw-rotate" left its admin
// password on the unit, so a rerun whose operator password is refused logs in
// with the ones this process set there, then with the allocation's; none of
// them goes to the portal.
std::shared_ptr<RouterSession> open_router(const std::string& ip, const std::string& user,
                                           const std::string& pw, const Json& alloc, bool simulate) {
  std::string refusal;
  try {
    return connect_router(ip, user, pw, simulate);
  } catch (const RouterError& e) {
    if (!login_refused(e)) throw;
    refusal = e.what();
  }
  std::vector<std::string> others = remembered_unit_passwords(ip);
  const bool set_here = !others.empty();
  others.push_back(member_text(alloc, "admin_password"));
  std::vector<std::string> tried{pw};
  for (const std::string& other : others) {
    if (other.empty() || std::find(tried.begin(), tried.end(), other) != tried.end()) continue;
    tried.push_back(other);
    try {
      return connect_router(ip, user, other, simulate);
    } catch (const RouterError& e) {
      if (!login_refused(e)) throw;
    }
  }
  // Known to have been changed only when this process changed it; otherwise
  // the refusal is the connection's failure, as for any wrong password.
  if (!set_here || tried.size() == 1) throw RouterError(refusal);
  throw PasswordChanged(
      refusal +
      " - the unit's admin password was changed by an earlier run: neither the password given "
      "nor the one this agent set opens it");
}

}  // namespace

void run_provisioning(const std::string& pair, const std::string& ip, const std::string& user,
                      const std::string& pw, bool simulate) {
  bool claimed = false;
  try {
    _reset_steps();
    _set("claiming", "claiming session from the portal...");
    const std::optional<Claim> claim = claim_session(pair, ip);
    if (!claim) return;
    const Json& intent = claim->intent;
    _set("configuring", "session #" + text_of(intent["session_id"]) + " - provisioning " +
                            text_of(intent["alloc"]["device_name"]) + "...");
    claimed = true;

    _step("connect", "active");
    std::shared_ptr<RouterSession> ros;
    try {
      ros = open_router(ip, user, pw, intent["alloc"], simulate);
    } catch (const PasswordChanged& e) {
      // No session, but a known cause: the portal hears of the failed
      // connect step and of the run's end, as for any failed step.
      ProvisionRun told(intent, claim->token, nullptr, on_step);
      told._event("connect", false, std::string("connection failed: ") + e.what());
      told.register_(false);
      _set("failed", "provisioning failed", "a step failed - detail is shown in the ladder");
      return;
    }
    ProvisionRun run(intent, claim->token, ros, on_step);
    run.unit_address = ip;
    const bool ok = run.run();
    run.register_(ok);
    if (ok)
      _set("done", "device provisioned - session completed");
    else
      _set("failed", "provisioning failed", "a step failed - detail is shown in the ladder");
  } catch (const std::exception& e) {
    _set("failed", claimed ? "provisioning crashed" : "claim failed", e.what());
  } catch (...) {
    _set("failed", claimed ? "provisioning crashed" : "claim failed", "unknown error");
  }
}

}  // namespace ombrix

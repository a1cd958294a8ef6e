// Uplink and LAN set-up: the exact command sequence each operation sends for
// a given router, what it leaves behind, and the fault it returns.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agentlib/connectivity.h"
#include "core/json_text.h"
#include "core/router.h"
#include "core/routeros_model.h"
#include "core/sim_router.h"
#include "support/fake_routeros.h"

using ombrix::Json;
using ombrix::RouterError;
using ombrix::RouterSession;
using ombrix::Rows;

namespace {

// Menus as lists of rows, every command written down as one line
// "<cmd> <path> k=v k=v" in the order the properties were given, and an
// optional refusal of one command (matched by its line's start).
class TableRouter : public RouterSession {
 public:
  std::map<std::string, Rows> tables;
  std::vector<std::string> log;
  std::string refuse_prefix;
  std::string refuse_text = "failure: refused by test";
  std::string ignore_prefix;  // answered, but not applied

  Rows run(const std::string& path, const std::string& cmd, const Json& params) override {
    std::string line = cmd + " " + path;
    for (auto it = params.begin(); it != params.end(); ++it)
      line += " " + it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
    log.push_back(line);
    if (!refuse_prefix.empty() && line.rfind(refuse_prefix, 0) == 0) throw RouterError(refuse_text);
    if (!ignore_prefix.empty() && line.rfind(ignore_prefix, 0) == 0) return {};
    Rows& t = tables[path];
    if (cmd == "print") return t;
    if (cmd == "add") {
      Json row = {{".id", "*" + std::to_string(t.size() + 1)}};
      for (auto it = params.begin(); it != params.end(); ++it) row[it.key()] = *it;
      const ombrix::routeros_model::TableLookup lookup = [this](const std::string& m) -> const Rows* {
        auto it = tables.find(m);
        return it == tables.end() ? nullptr : &it->second;
      };
      if (!row.contains("name"))
        if (std::string name = ombrix::routeros_model::client_name(lookup, path); !name.empty())
          row["name"] = name;
      t.push_back(row);
      return {row};
    }
    if (cmd == "set") {
      std::string id = params.value(".id", "");
      for (auto& r : t)
        if (id.empty() || r.value(".id", "") == id || r.value("name", "") == id) {
          for (auto it = params.begin(); it != params.end(); ++it)
            if (it.key() != ".id") r[it.key()] = *it;
          return {r};
        }
      return {};
    }
    return {};
  }

  // The commands that change something (everything but print).
  std::vector<std::string> writes() const {
    std::vector<std::string> w;
    for (const auto& l : log)
      if (l.rfind("print ", 0) != 0) w.push_back(l);
    return w;
  }
};

using Lines = std::vector<std::string>;

struct Expect {
  Lines commands;
  Json result;  // {"ok": true, ...} or {"code": ..., "detail": ...}
};

// Compares the parts of a result that the case names: ok/interface for a
// success, code/detail (and no ok member) for a fault.
void check_result(const Json& got, const Json& want) {
  if (want.contains("ok")) {
    EXPECT_EQ(got.value("ok", false), true) << got.dump();
    EXPECT_FALSE(got.contains("code")) << got.dump();
    if (want.contains("interface")) {
      EXPECT_EQ(got.value("interface", ""), want["interface"]) << got.dump();
    }
  } else {
    EXPECT_FALSE(got.contains("ok")) << got.dump();
    EXPECT_EQ(got.value("code", ""), want["code"]) << got.dump();
    EXPECT_EQ(got.value("detail", ""), want["detail"]) << got.dump();
    EXPECT_FALSE(got.value("label", "").empty()) << got.dump();
    EXPECT_FALSE(got.value("fix", "").empty()) << got.dump();
  }
}

Json ok() { return Json{{"ok", true}}; }
Json fault(const std::string& code, const std::string& detail) {
  return Json{{"code", code}, {"detail", detail}};
}

// ---- WAN -------------------------------------------------------------------

struct WanCase {
  const char* name;
  std::map<std::string, Rows> seed;
  std::string mode, ip, gw, user, password;
  std::string refuse;
  Expect expect;
};

// The factory interface lists: ether1 is in WAN.
std::map<std::string, Rows> factory_lists() {
  return {{"/interface list", {{{".id", "*1"}, {"name", "WAN"}}, {{".id", "*2"}, {"name", "LAN"}}}},
          {"/interface list member", {{{".id", "*1"}, {"list", "WAN"}, {"interface", "ether1"}}}}};
}

TEST(ApplyWan, CommandsAndResults) {
  const Lines lists = {"print /interface list", "print /interface list member"};
  auto cat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Rows pppoe_client = {{{".id", "*1"},
                              {"name", "pppoe-out1"},
                              {"interface", "ether1"},
                              {"user", "isp-user"},
                              {"password", "isp pass"}}};
  const Rows pppoe_member = {{{".id", "*1"}, {"list", "WAN"}, {"interface", "ether1"}},
                             {{".id", "*2"}, {"list", "WAN"}, {"interface", "pppoe-out1"}}};
  const std::vector<WanCase> cases = {
      {"dhcp on a fresh unit adds the client",
       {},
       "dhcp",
       "",
       "",
       "",
       "",
       "",
       {cat(cat({"print /ip dhcp-client",
                 "add /ip dhcp-client interface=ether1 disabled=no use-peer-dns=yes"},
                lists),
            {"print /ip dhcp-client"}),
        ok()}},
      {"dhcp with a disabled client on ether1 only looks",
       {{"/ip dhcp-client", {{{".id", "*1"}, {"interface", "ether1"}, {"disabled", "true"}}}}},
       "dhcp",
       "",
       "",
       "",
       "",
       "",
       {cat({"print /ip dhcp-client"}, lists), ok()}},
      {"dhcp with a client on another interface still adds ether1's",
       {{"/ip dhcp-client", {{{".id", "*1"}, {"interface", "wlan1"}}}}},
       "dhcp",
       "",
       "",
       "",
       "",
       "",
       {cat(cat({"print /ip dhcp-client",
                 "add /ip dhcp-client interface=ether1 disabled=no use-peer-dns=yes"},
                lists),
            {"print /ip dhcp-client"}),
        ok()}},
      {"static with gateway, read back",
       {},
       "static",
       "10.0.0.2/24",
       "10.0.0.1",
       "",
       "",
       "",
       {cat(cat({"print /ip address",
                 "add /ip address address=10.0.0.2/24 interface=ether1 comment=ombrix wan static",
                 "print /ip route",
                 "add /ip route dst-address=0.0.0.0/0 gateway=10.0.0.1 comment=ombrix wan gw"},
                lists),
            {"print /ip address", "print /ip route"}),
        ok()}},
      {"static again finds its address and route by their comments",
       {{"/ip address",
         {{{".id", "*1"},
           {"address", "10.0.0.2/24"},
           {"interface", "ether1"},
           {"comment", "ombrix wan static"}}}},
        {"/ip route",
         {{{".id", "*1"},
           {"dst-address", "0.0.0.0/0"},
           {"gateway", "10.0.0.1"},
           {"comment", "ombrix wan gw"}}}}},
       "static",
       "10.0.0.2/24",
       "10.0.0.1",
       "",
       "",
       "",
       {cat({"print /ip address", "print /ip route"}, lists), ok()}},
      {"static corrected: its address and route are changed in place",
       {{"/ip address",
         {{{".id", "*1"},
           {"address", "10.0.0.2/24"},
           {"interface", "ether1"},
           {"comment", "ombrix wan static"}}}},
        {"/ip route",
         {{{".id", "*1"},
           {"dst-address", "0.0.0.0/0"},
           {"gateway", "10.0.0.1"},
           {"comment", "ombrix wan gw"}}}}},
       "static",
       "10.0.0.3/24",
       "10.0.0.254",
       "",
       "",
       "",
       {cat(cat({"print /ip address", "set /ip address .id=*1 address=10.0.0.3/24", "print /ip route",
                 "set /ip route .id=*1 gateway=10.0.0.254"},
                lists),
            {"print /ip address", "print /ip route"}),
        ok()}},
      {"static where ether1 already holds that address adds only the route",
       {{"/ip address", {{{".id", "*1"}, {"address", "10.0.0.2/24"}, {"interface", "ether1"}}}}},
       "static",
       "10.0.0.2/24",
       "10.0.0.1",
       "",
       "",
       "",
       {cat(cat({"print /ip address", "print /ip route",
                 "add /ip route dst-address=0.0.0.0/0 gateway=10.0.0.1 comment=ombrix wan gw"},
                lists),
            {"print /ip address", "print /ip route"}),
        ok()}},
      {"static without gateway adds no route",
       {},
       "static",
       "10.0.0.2/24",
       "",
       "",
       "",
       "",
       {cat(cat({"print /ip address",
                 "add /ip address address=10.0.0.2/24 interface=ether1 comment=ombrix wan static"},
                lists),
            {"print /ip address"}),
        ok()}},
      {"static without address sends nothing",
       {},
       "static",
       "",
       "10.0.0.1",
       "",
       "",
       "",
       {{}, fault("OX-202", "static WAN needs an address")}},
      {"pppoe: the client the unit names joins the WAN list",
       {},
       "pppoe",
       "",
       "",
       "isp-user",
       "isp pass",
       "",
       {cat(cat({"print /interface pppoe-client",
                 "add /interface pppoe-client interface=ether1 user=isp-user password=isp pass disabled=no "
                 "add-default-route=yes use-peer-dns=yes",
                 "print /interface pppoe-client"},
                lists),
            {"add /interface list member list=WAN interface=pppoe-out1 comment=ombrix wan",
             "print /interface pppoe-client"}),
        ok()}},
      {"pppoe again finds the client on ether1 and does not dial twice",
       {{"/interface pppoe-client", pppoe_client}, {"/interface list member", pppoe_member}},
       "pppoe",
       "",
       "",
       "isp-user",
       "isp pass",
       "",
       {cat({"print /interface pppoe-client"}, lists), ok()}},
      {"pppoe with other credentials writes them into that client",
       {{"/interface pppoe-client", pppoe_client}, {"/interface list member", pppoe_member}},
       "pppoe",
       "",
       "",
       "isp-other",
       "other pass",
       "",
       {cat(cat({"print /interface pppoe-client",
                 "set /interface pppoe-client .id=*1 user=isp-other password=other pass"},
                lists),
            {"print /interface pppoe-client"}),
        ok()}},
      {"mode in capitals is unknown",
       {},
       "DHCP",
       "",
       "",
       "",
       "",
       "",
       {{}, fault("OX-202", "unknown wan mode 'DHCP'")}},
      {"unknown mode",
       {},
       "adsl",
       "1.2.3.4/24",
       "",
       "",
       "",
       "",
       {{}, fault("OX-202", "unknown wan mode 'adsl'")}},
      {"router refuses the static route: the address stays",
       {},
       "static",
       "10.0.0.2/24",
       "10.0.0.1",
       "",
       "",
       "add /ip route",
       {{"print /ip address",
         "add /ip address address=10.0.0.2/24 interface=ether1 comment=ombrix wan static", "print /ip route",
         "add /ip route dst-address=0.0.0.0/0 gateway=10.0.0.1 comment=ombrix wan gw"},
        fault("OX-202", "wan apply failed: failure: refused by test")}},
      {"a unit that answers the correction but keeps the old address fails the read-back",
       {{"/ip address",
         {{{".id", "*1"},
           {"address", "10.0.0.2/24"},
           {"interface", "ether1"},
           {"comment", "ombrix wan static"}}}}},
       "static",
       "10.0.0.3/24",
       "",
       "",
       "",
       "ignore:set /ip address",
       {cat(cat({"print /ip address", "set /ip address .id=*1 address=10.0.0.3/24"}, lists),
            {"print /ip address"}),
        fault("OX-202", "wan apply failed: the unit kept address=10.0.0.2/24 on static address on ether1")}},
      {"router refuses the print",
       {},
       "dhcp",
       "",
       "",
       "",
       "",
       "print /ip dhcp-client",
       {{"print /ip dhcp-client"}, fault("OX-202", "wan apply failed: failure: refused by test")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouter r;
    r.tables = factory_lists();
    for (const auto& [menu, rows] : c.seed) r.tables[menu] = rows;
    if (c.refuse.rfind("ignore:", 0) == 0)
      r.ignore_prefix = c.refuse.substr(7);
    else
      r.refuse_prefix = c.refuse;
    Json got = ombrix::apply_wan(r, c.mode, c.ip, c.gw, c.user, c.password);
    EXPECT_EQ(r.log, c.expect.commands);
    check_result(got, c.expect.result);
  }
}

TEST(ApplyWan, DhcpTwiceAddsOneClient) {
  TableRouter r;
  r.tables = factory_lists();
  EXPECT_TRUE(ombrix::apply_wan(r, "dhcp").value("ok", false));
  EXPECT_TRUE(ombrix::apply_wan(r, "dhcp").value("ok", false));
  EXPECT_EQ(r.tables["/ip dhcp-client"].size(), 1u);
  EXPECT_EQ(r.writes().size(), 1u);
}

// ---- WiFi station ------------------------------------------------------------

struct WifiCase {
  const char* name;
  std::map<std::string, Rows> seed;
  std::string refuse;
  Expect expect;
};

TEST(ApplyWifiStation, CommandsAndResults) {
  const Rows wlan1 = {{{"name", "wlan1"}, {"mode", "ap-bridge"}}};
  const Rows profile = {{{".id", "*1"}, {"name", "ombrix-station"}}};
  const std::string add_profile =
      "add /interface wireless security-profiles name=ombrix-station authentication-types=wpa2-psk "
      "mode=dynamic-keys wpa2-pre-shared-key=s3cr3t-psk";
  const std::string set_wlan1 =
      "set /interface wireless .id=wlan1 mode=station ssid=Shop WiFi security-profile=ombrix-station";
  auto uplink = [](const std::string& wlan) {
    return Lines{"print /interface bridge port", "print /interface list", "print /interface list member",
                 "add /interface list member list=WAN interface=" + wlan + " comment=ombrix wan"};
  };
  auto cat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Lines head = {"print /interface wireless security-profiles", add_profile,
                      "print /interface wireless"};
  // What the unit is asked to show before "ok" is said.
  const Lines read_back = {"print /interface wireless", "print /interface wireless security-profiles"};
  const std::vector<WifiCase> cases = {
      {"fresh unit",
       {{"/interface wireless", wlan1}},
       "",
       {cat(cat(cat(head, uplink("wlan1")),
                {set_wlan1, "print /ip dhcp-client",
                 "add /ip dhcp-client interface=wlan1 disabled=no use-peer-dns=yes"}),
            read_back),
        ok()}},
      {"wlan1 a port of the bridge: the port is disabled, not removed, before it becomes a station",
       {{"/interface wireless", wlan1},
        {"/interface bridge port",
         {{{".id", "*1"}, {"interface", "ether2"}, {"disabled", false}},
          {{".id", "*2"}, {"interface", "wlan1"}, {"disabled", false}}}}},
       "",
       {cat(cat(head, {"print /interface bridge port", "set /interface bridge port .id=*2 disabled=yes",
                       "print /interface list", "print /interface list member",
                       "add /interface list member list=WAN interface=wlan1 comment=ombrix wan", set_wlan1,
                       "print /ip dhcp-client",
                       "add /ip dhcp-client interface=wlan1 disabled=no use-peer-dns=yes"}),
            read_back),
        ok()}},
      {"done before with another key: only the key is written",
       {{"/interface wireless",
         {{{"name", "wlan1"},
           {"mode", "station"},
           {"ssid", "Shop WiFi"},
           {"security-profile", "ombrix-station"}}}},
        {"/interface wireless security-profiles",
         {{{".id", "*1"},
           {"name", "ombrix-station"},
           {"authentication-types", "wpa2-psk"},
           {"mode", "dynamic-keys"},
           {"wpa2-pre-shared-key", "old-psk"}}}},
        {"/interface bridge port", {{{".id", "*2"}, {"interface", "wlan1"}, {"disabled", "true"}}}},
        {"/interface list member", {{{".id", "*3"}, {"list", "WAN"}, {"interface", "wlan1"}}}},
        {"/ip dhcp-client", {{{".id", "*1"}, {"interface", "wlan1"}}}}},
       "",
       {cat({"print /interface wireless security-profiles",
             "set /interface wireless security-profiles .id=*1 wpa2-pre-shared-key=s3cr3t-psk",
             "print /interface wireless", "print /interface bridge port", "print /interface list",
             "print /interface list member", "print /ip dhcp-client"},
            read_back),
        ok()}},
      {"first wlan the router lists wins, non-wlan rows skipped",
       {{"/interface wireless", {{{"name", "cap0"}}, {{"name", "wlan2"}}, {{"name", "wlan1"}}}}},
       "",
       {cat(cat(cat(head, uplink("wlan2")),
                {"set /interface wireless .id=wlan2 mode=station ssid=Shop WiFi "
                 "security-profile=ombrix-station",
                 "print /ip dhcp-client",
                 "add /ip dhcp-client interface=wlan2 disabled=no use-peer-dns=yes"}),
            read_back),
        ok()}},
      {"no wireless interface: the profile is written, then OX-201",
       {{"/interface wireless", {{{"name", "ether1"}}}}},
       "",
       {head, fault("OX-201", "no wireless interface found")}},
      {"router refuses the interface change",
       {{"/interface wireless", wlan1}},
       "set /interface wireless .id",
       {cat(cat(head, uplink("wlan1")), {set_wlan1}),
        fault("OX-202", "wifi apply failed: failure: refused by test")}},
      {"a unit that answers the SSID change but keeps the old one fails the read-back",
       {{"/interface wireless", wlan1}},
       "ignore:set /interface wireless .id",
       {cat(cat(cat(head, uplink("wlan1")),
                {set_wlan1, "print /ip dhcp-client",
                 "add /ip dhcp-client interface=wlan1 disabled=no use-peer-dns=yes"}),
            {"print /interface wireless"}),
        fault("OX-202", "wifi apply failed: the unit kept mode=ap-bridge on wlan1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouter r;
    r.tables = factory_lists();
    r.tables.erase("/interface list member");
    for (const auto& [menu, rows] : c.seed) r.tables[menu] = rows;
    if (c.refuse.rfind("ignore:", 0) == 0)
      r.ignore_prefix = c.refuse.substr(7);
    else
      r.refuse_prefix = c.refuse;
    Json got = ombrix::apply_wifi_station(r, "Shop WiFi", "s3cr3t-psk");
    EXPECT_EQ(r.log, c.expect.commands);
    check_result(got, c.expect.result);
  }
}

// ---- LAN ---------------------------------------------------------------------

struct LanCase {
  const char* name;
  std::map<std::string, Rows> seed;
  std::string subnet;
  std::string refuse;
  Expect expect;
};

TEST(ApplyLan, CommandsAndResults) {
  // Pool, network and (last) the server, from the prefix arithmetic, then
  // the read-back.
  auto dhcp_part = [](const std::string& iface, const std::string& pool, const std::string& network,
                      const std::string& gateway) {
    return Lines{"print /ip pool",
                 "add /ip pool name=ombrix-lan-pool ranges=" + pool,
                 "print /ip dhcp-server network",
                 "add /ip dhcp-server network address=" + network + " gateway=" + gateway +
                     " dns-server=8.8.8.8 comment=ombrix lan",
                 "print /ip dhcp-server",
                 "add /ip dhcp-server name=ombrix-lan interface=" + iface +
                     " address-pool=ombrix-lan-pool disabled=no",
                 "print /ip address",
                 "print /ip dhcp-server network",
                 "print /ip dhcp-server"};
  };
  auto cat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto head = [](const std::string& address, const std::string& iface) {
    return Lines{"print /interface bridge port", "print /ip address",
                 "add /ip address address=" + address + " interface=" + iface + " comment=ombrix lan"};
  };
  const Lines head_ether2 = head("192.168.188.1/24", "ether2");
  const Lines only_prints = {"print /interface bridge port", "print /ip address", "print /ip pool",
                             "print /ip dhcp-server network", "print /ip dhcp-server"};
  const Lines read_back = {"print /ip address", "print /ip dhcp-server network", "print /ip dhcp-server"};
  auto without_read_back = [](Lines l) {
    l.resize(l.size() - 3);
    return l;
  };
  auto bad_subnet = [](const std::string& subnet) {
    return fault("OX-202", "lan apply failed: subnet '" + subnet +
                               "' is not a host address with a prefix length of 8 to 30");
  };
  // The DHCP part of a LAN set up before on ether2.
  auto dhcp_done = [](const std::string& prefix) {
    return std::map<std::string, Rows>{
        {"/ip pool",
         {{{".id", "*1"}, {"name", "ombrix-lan-pool"}, {"ranges", prefix + ".100-" + prefix + ".200"}}}},
        {"/ip dhcp-server network",
         {{{".id", "*1"},
           {"address", prefix + ".0/24"},
           {"gateway", prefix + ".1"},
           {"dns-server", "8.8.8.8"},
           {"comment", "ombrix lan"}}}},
        {"/ip dhcp-server",
         {{{".id", "*1"},
           {"name", "ombrix-lan"},
           {"interface", "ether2"},
           {"address-pool", "ombrix-lan-pool"},
           {"disabled", "false"}}}}};
  };
  auto with = [](std::map<std::string, Rows> a, const std::map<std::string, Rows>& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
  };
  const Json lan_fault = fault("OX-202", "lan apply failed: failure: refused by test");
  const Json on_ether2 = Json{{"ok", true}, {"interface", "ether2"}};
  const Rows ours_188 = {
      {{".id", "*1"}, {"address", "192.168.188.1/24"}, {"interface", "ether2"}, {"comment", "ombrix lan"}}};

  const std::vector<LanCase> cases = {
      {"fresh unit without bridge ports: ether2, default subnet",
       {},
       "192.168.188.1/24",
       "",
       {cat(head_ether2,
            dhcp_part("ether2", "192.168.188.100-192.168.188.200", "192.168.188.0/24", "192.168.188.1")),
        on_ether2}},
      {"ether2 in the factory bridge: the bridge takes the address and the server; /16 network from the "
       "length",
       {{"/interface bridge port", {{{".id", "*1"}, {"interface", "ether2"}, {"bridge", "br-lan"}}}}},
       "10.20.30.1/16",
       "",
       {cat(head("10.20.30.1/16", "bridge"),
            dhcp_part("bridge", "10.20.0.100-10.20.0.200", "10.20.0.0/16", "10.20.30.1")),
        Json{{"ok", true}, {"interface", "bridge"}}}},
      {"/25: the pool is the hosts after the gateway",
       {},
       "10.1.2.129/25",
       "",
       {cat(head("10.1.2.129/25", "ether2"),
            dhcp_part("ether2", "10.1.2.130-10.1.2.254", "10.1.2.128/25", "10.1.2.129")),
        on_ether2}},
      {"/30: one client address",
       {},
       "10.9.8.1/30",
       "",
       {cat(head("10.9.8.1/30", "ether2"),
            dhcp_part("ether2", "10.9.8.2-10.9.8.2", "10.9.8.0/30", "10.9.8.1")),
        on_ether2}},
      {"/30 with the gateway last: the client address below it",
       {},
       "10.9.8.2/30",
       "",
       {cat(head("10.9.8.2/30", "ether2"),
            dhcp_part("ether2", "10.9.8.1-10.9.8.1", "10.9.8.0/30", "10.9.8.2")),
        on_ether2}},
      {"a gateway inside hosts 100 to 200 is left out of the pool",
       {},
       "10.1.2.150/24",
       "",
       {cat(head("10.1.2.150/24", "ether2"),
            dhcp_part("ether2", "10.1.2.151-10.1.2.200", "10.1.2.0/24", "10.1.2.150")),
        on_ether2}},
      {"/8",
       {},
       "10.0.0.1/8",
       "",
       {cat(head("10.0.0.1/8", "ether2"),
            dhcp_part("ether2", "10.0.0.100-10.0.0.200", "10.0.0.0/8", "10.0.0.1")),
        on_ether2}},
      {"the interface's DHCP server is taken over, not joined by a second",
       {{"/ip dhcp-server",
         {{{".id", "*1"}, {"name", "defconf"}, {"interface", "ether2"}, {"address-pool", "default-dhcp"}}}}},
       "192.168.188.1/24",
       "",
       {cat(head_ether2,
            cat({"print /ip pool", "add /ip pool name=ombrix-lan-pool ranges=192.168.188.100-192.168.188.200",
                 "print /ip dhcp-server network",
                 "add /ip dhcp-server network address=192.168.188.0/24 gateway=192.168.188.1 "
                 "dns-server=8.8.8.8 comment=ombrix lan",
                 "print /ip dhcp-server",
                 "set /ip dhcp-server .id=*1 name=ombrix-lan address-pool=ombrix-lan-pool disabled=no"},
                read_back)),
        on_ether2}},
      {"the gateway address already on the interface is not added twice",
       with({{"/ip address", {{{".id", "*1"}, {"address", "192.168.188.1/24"}, {"interface", "ether2"}}}}},
            dhcp_done("192.168.188")),
       "192.168.188.1/24",
       "",
       {only_prints, on_ether2}},
      {"already set up: prints only",
       with({{"/ip address", ours_188}}, dhcp_done("192.168.188")),
       "192.168.188.1/24",
       "",
       {only_prints, ok()}},
      {"an earlier LAN of ours with another subnet is moved in place: address, pool, network",
       with({{"/ip address",
              {{{".id", "*1"},
                {"address", "10.9.9.1/24"},
                {"interface", "ether2"},
                {"comment", "ombrix lan"}}}}},
            dhcp_done("10.9.9")),
       "192.168.188.1/24",
       "",
       {cat({"print /interface bridge port", "print /ip address",
             "set /ip address .id=*1 address=192.168.188.1/24", "print /ip pool",
             "set /ip pool .id=*1 ranges=192.168.188.100-192.168.188.200", "print /ip dhcp-server network",
             "set /ip dhcp-server network .id=*1 address=192.168.188.0/24 gateway=192.168.188.1",
             "print /ip dhcp-server"},
            read_back),
        on_ether2}},
      {"an earlier network of ours without its comment is found by the old gateway",
       with(with({{"/ip address",
                   {{{".id", "*1"},
                     {"address", "10.9.9.1/24"},
                     {"interface", "ether2"},
                     {"comment", "ombrix lan"}}}}},
                 dhcp_done("10.9.9")),
            {{"/ip dhcp-server network",
              {{{".id", "*1"}, {"address", "192.168.88.0/24"}, {"gateway", "192.168.88.1"}},
               {{".id", "*2"},
                {"address", "10.9.9.0/24"},
                {"gateway", "10.9.9.1"},
                {"dns-server", "8.8.8.8"}}}}}),
       "192.168.188.1/24",
       "",
       {cat({"print /interface bridge port", "print /ip address",
             "set /ip address .id=*1 address=192.168.188.1/24", "print /ip pool",
             "set /ip pool .id=*1 ranges=192.168.188.100-192.168.188.200", "print /ip dhcp-server network",
             "set /ip dhcp-server network .id=*2 address=192.168.188.0/24 gateway=192.168.188.1",
             "print /ip dhcp-server"},
            read_back),
        on_ether2}},
      {"the same comment on another interface does not count",
       with({{"/ip address",
              {{{".id", "*1"},
                {"address", "192.168.188.1/24"},
                {"interface", "ether3"},
                {"comment", "ombrix lan"}}}}},
            dhcp_done("192.168.188")),
       "192.168.188.1/24",
       "",
       {cat(cat(head_ether2, {"print /ip pool", "print /ip dhcp-server network", "print /ip dhcp-server"}),
            read_back),
        ok()}},
      // Not a prefix: refused before any command, even where the server exists.
      {"no prefix length", {}, "192.168.188.1", "", {{}, bad_subnet("192.168.188.1")}},
      {"no prefix length where the server exists",
       dhcp_done("192.168.188"),
       "192.168.188.1",
       "",
       {{}, bad_subnet("192.168.188.1")}},
      {"a second slash", {}, "172.16.5.9/20/x", "", {{}, bad_subnet("172.16.5.9/20/x")}},
      {"the network address itself", {}, "10.1.2.0/24", "", {{}, bad_subnet("10.1.2.0/24")}},
      {"the broadcast address", {}, "10.1.2.255/24", "", {{}, bad_subnet("10.1.2.255/24")}},
      {"/31 leaves no client", {}, "10.1.2.1/31", "", {{}, bad_subnet("10.1.2.1/31")}},
      {"/7 is wider than a LAN", {}, "10.1.2.1/7", "", {{}, bad_subnet("10.1.2.1/7")}},
      {"an octet over 255", {}, "10.1.300.1/24", "", {{}, bad_subnet("10.1.300.1/24")}},
      {"three octets", {}, "10.1.2/24", "", {{}, bad_subnet("10.1.2/24")}},
      {"empty", {}, "", "", {{}, bad_subnet("")}},
      {"a set-up cut off after the pool is completed without a second pool",
       {{"/ip pool",
         {{{".id", "*1"}, {"name", "ombrix-lan-pool"}, {"ranges", "192.168.188.100-192.168.188.200"}}}},
        {"/ip address", ours_188}},
       "192.168.188.1/24",
       "",
       {cat({"print /interface bridge port", "print /ip address", "print /ip pool",
             "print /ip dhcp-server network",
             "add /ip dhcp-server network address=192.168.188.0/24 gateway=192.168.188.1 dns-server=8.8.8.8 "
             "comment=ombrix lan",
             "print /ip dhcp-server",
             "add /ip dhcp-server name=ombrix-lan interface=ether2 address-pool=ombrix-lan-pool disabled=no"},
            read_back),
        ok()}},
      {"router refuses the server: pool and network stay",
       {},
       "192.168.188.1/24",
       "add /ip dhcp-server name",
       {cat(head_ether2, without_read_back(dhcp_part("ether2", "192.168.188.100-192.168.188.200",
                                                     "192.168.188.0/24", "192.168.188.1"))),
        lan_fault}},
      {"router refuses the bridge port print",
       {},
       "192.168.188.1/24",
       "print /interface bridge port",
       {{"print /interface bridge port"}, lan_fault}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouter r;
    r.tables = c.seed;
    r.refuse_prefix = c.refuse;
    Json got = ombrix::apply_lan(r, c.subnet);
    EXPECT_EQ(r.log, c.expect.commands);
    check_result(got, c.expect.result);
  }
}

TEST(ApplyLan, SecondCallOnlyReadsAndLeavesOneOfEach) {
  TableRouter r;
  ASSERT_TRUE(ombrix::apply_lan(r).value("ok", false));
  const auto first = r.tables;
  r.log.clear();
  const Json again = ombrix::apply_lan(r);
  ASSERT_TRUE(again.value("ok", false));
  EXPECT_EQ(again.value("changed", true), false);
  EXPECT_EQ(r.log, (Lines{"print /interface bridge port", "print /ip address", "print /ip pool",
                          "print /ip dhcp-server network", "print /ip dhcp-server"}));
  EXPECT_EQ(r.tables, first);
  for (const char* menu : {"/ip address", "/ip pool", "/ip dhcp-server", "/ip dhcp-server network"})
    EXPECT_EQ(r.tables[menu].size(), 1u) << menu;
}

TEST(ApplyLan, ResumesAfterEveryRefusalToTheSameEndState) {
  // Whatever command of a first call fails, a second call must end with the
  // tables of a call that never failed: nothing missing, nothing doubled.
  TableRouter clean;
  ASSERT_TRUE(ombrix::apply_lan(clean, "10.1.2.1/24").value("ok", false));
  for (size_t k = 0; k < clean.log.size(); ++k) {
    SCOPED_TRACE(clean.log[k]);
    TableRouter r;
    r.refuse_prefix = clean.log[k];
    EXPECT_EQ(ombrix::apply_lan(r, "10.1.2.1/24").value("code", ""), "OX-202");
    r.refuse_prefix.clear();
    ASSERT_TRUE(ombrix::apply_lan(r, "10.1.2.1/24").value("ok", false));
    EXPECT_EQ(r.tables, clean.tables);
  }
}

// ---- over the API, against a factory-default mAP ------------------------------

TEST(Connectivity, OnAFactoryMapOverTheApi) {
  testsupport::FakeRouterOS fake("map");
  fake.set_credentials("admin", "bench-pw");
  auto ros = ombrix::connect_router(fake.address(), "admin", "bench-pw", false);

  // The defconf DHCP client on ether1 is found; nothing is added.
  EXPECT_EQ(ombrix::apply_wan(*ros, "dhcp"),
            (Json{{"ok", true}, {"changed", false}, {"detail", "already in place"}}));
  EXPECT_EQ(fake.table("/ip/dhcp-client").size(), 1u);

  // The interface is changed by name through the session's name look-up.
  EXPECT_EQ(ombrix::apply_wifi_station(*ros, "Shop WiFi", "s3cr3t-psk").value("ok", false), true);
  const Json wlan = fake.find_row("/interface/wireless", "name", "wlan1");
  EXPECT_EQ(wlan.value("mode", ""), "station");
  EXPECT_EQ(wlan.value("ssid", ""), "Shop WiFi");
  EXPECT_EQ(wlan.value("security-profile", ""), "ombrix-station");
  EXPECT_EQ(fake.find_row("/interface/wireless/security-profiles", "name", "ombrix-station")
                .value("wpa2-pre-shared-key", ""),
            "s3cr3t-psk");
  EXPECT_TRUE(fake.find_row("/ip/dhcp-client", "interface", "wlan1").is_object());
  // A second time the profile is changed, not added again.
  EXPECT_EQ(ombrix::apply_wifi_station(*ros, "Shop WiFi", "n3w-psk"),
            (Json{{"ok", true}, {"changed", true}, {"detail", "WiFi password"}}));
  EXPECT_EQ(fake.table("/interface/wireless/security-profiles").size(), 2u);
  EXPECT_EQ(fake.find_row("/interface/wireless/security-profiles", "name", "ombrix-station")
                .value("wpa2-pre-shared-key", ""),
            "n3w-psk");

  // ether2 is in the factory bridge, so the bridge takes the LAN.
  const Json lan = ombrix::apply_lan(*ros, "10.20.30.1/24");
  EXPECT_EQ(lan.value("ok", false), true) << lan.dump();
  EXPECT_EQ(lan.value("interface", ""), "bridge");
  const Json addr = fake.find_row("/ip/address", "comment", "ombrix lan");
  EXPECT_EQ(addr.value("address", ""), "10.20.30.1/24");
  EXPECT_EQ(addr.value("interface", ""), "bridge");
  EXPECT_EQ(fake.find_row("/ip/dhcp-server", "name", "ombrix-lan").value("interface", ""), "bridge");
  EXPECT_EQ(fake.find_row("/ip/pool", "name", "ombrix-lan-pool").value("ranges", ""),
            "10.20.30.100-10.20.30.200");
  EXPECT_EQ(fake.find_row("/ip/dhcp-server/network", "address", "10.20.30.0/24").value("gateway", ""),
            "10.20.30.1");

  // A refusal comes back with the unit's own words.
  fake.refuse("/ip/address/add", "failure: already have such address");
  EXPECT_EQ(ombrix::apply_wan(*ros, "static", "10.0.0.2/24").value("detail", ""),
            "wan apply failed: failure: already have such address");
}

// Each set-up run twice against the fake unit with a board's factory
// configuration: both calls succeed, the second writes nothing new, and the
// tables end as a real unit would hold them (no invalid item, one enabled
// DHCP server per interface).
TEST(Connectivity, TwiceOnFactoryBoardsOverTheApi) {
  using Fake = testsupport::FakeRouterOS;
  struct Case {
    const char* board;
    const char* name;
    std::function<Json(RouterSession&)> apply;
    std::function<void(const Fake&)> check;
  };
  // find_row's null becomes an empty row, so a missing item fails an expectation, not the test body.
  struct {
    Json operator()(const Fake& f, const char* menu, const char* key, const std::string& value) const {
      Json r = f.find_row(menu, key, value);
      return r.is_object() ? r : Json::object();
    }
  } row;
  auto rows_where = [](const Fake& f, const char* menu, const char* key, const std::string& value) {
    int n = 0;
    for (const auto& r : f.table(menu)) n += r.value(key, "") == value;
    return n;
  };
  auto lan = [&](const char* board, const char* subnet, const char* pool, const char* network) {
    return Case{board, subnet, [subnet](RouterSession& ros) { return ombrix::apply_lan(ros, subnet); },
                [=](const Fake& f) {
                  EXPECT_EQ(rows_where(f, "/ip/dhcp-server", "interface", "bridge"), 1);
                  const Json server = row(f, "/ip/dhcp-server", "name", "ombrix-lan");
                  EXPECT_EQ(server.value("interface", ""), "bridge");
                  EXPECT_EQ(server.value("address-pool", ""), "ombrix-lan-pool");
                  EXPECT_EQ(server.value("disabled", ""), "false");
                  EXPECT_EQ(row(f, "/ip/pool", "name", "ombrix-lan-pool").value("ranges", ""), pool);
                  EXPECT_EQ(rows_where(f, "/ip/dhcp-server/network", "address", network), 1);
                  EXPECT_EQ(rows_where(f, "/ip/address", "address", subnet), 1);
                  // The bench keeps its path to the unit.
                  EXPECT_EQ(row(f, "/ip/address", "address", "192.168.88.1/24").value("interface", ""),
                            "bridge");
                }};
  };
  auto wifi = [&](const char* board) {
    return Case{board, "wifi station",
                [](RouterSession& ros) { return ombrix::apply_wifi_station(ros, "Shop WiFi", "s3cr3t-psk"); },
                [&](const Fake& f) {
                  EXPECT_EQ(row(f, "/interface/bridge/port", "interface", "wlan1").value("disabled", ""),
                            "true");
                  int wan = 0;
                  for (const auto& m : f.table("/interface/list/member"))
                    wan += m.value("list", "") == "WAN" && m.value("interface", "") == "wlan1";
                  EXPECT_EQ(wan, 1);
                  EXPECT_EQ(rows_where(f, "/ip/dhcp-client", "interface", "wlan1"), 1);
                  EXPECT_EQ(row(f, "/interface/wireless", "name", "wlan1").value("mode", ""), "station");
                }};
  };
  const std::vector<Case> cases = {
      {"map", "wan dhcp", [](RouterSession& ros) { return ombrix::apply_wan(ros, "dhcp"); },
       [&](const Fake& f) { EXPECT_EQ(rows_where(f, "/ip/dhcp-client", "interface", "ether1"), 1); }},
      {"map", "wan static",
       [](RouterSession& ros) { return ombrix::apply_wan(ros, "static", "10.0.0.2/24", "10.0.0.1"); },
       [&](const Fake& f) {
         EXPECT_EQ(rows_where(f, "/ip/address", "comment", "ombrix wan static"), 1);
         EXPECT_EQ(rows_where(f, "/ip/route", "comment", "ombrix wan gw"), 1);
       }},
      {"map", "wan pppoe",
       [](RouterSession& ros) { return ombrix::apply_wan(ros, "pppoe", "", "", "isp", "pw"); },
       [&](const Fake& f) { EXPECT_EQ(rows_where(f, "/interface/pppoe-client", "interface", "ether1"), 1); }},
      wifi("map"),
      wifi("knot"),
      lan("map", "10.1.2.1/24", "10.1.2.100-10.1.2.200", "10.1.2.0/24"),
      lan("map", "10.20.30.1/16", "10.20.0.100-10.20.0.200", "10.20.0.0/16"),
      lan("map", "10.1.2.129/25", "10.1.2.130-10.1.2.254", "10.1.2.128/25"),
      lan("map", "10.9.8.1/30", "10.9.8.2-10.9.8.2", "10.9.8.0/30"),
      lan("knot", "10.1.2.1/24", "10.1.2.100-10.1.2.200", "10.1.2.0/24"),
      lan("knot", "10.9.8.1/30", "10.9.8.2-10.9.8.2", "10.9.8.0/30"),
      // The factory subnet itself: the existing address is kept, not refused.
      lan("map", "192.168.88.1/24", "192.168.88.100-192.168.88.200", "192.168.88.0/24"),
  };
  auto writes = [](const Fake& f) {
    std::vector<std::string> w;
    for (const auto& c : f.commands())
      if (c.size() > 4 &&
          (c.compare(c.size() - 4, 4, "/add") == 0 || c.compare(c.size() - 4, 4, "/set") == 0))
        w.push_back(c);
    return w;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + ": " + c.name);
    Fake fake(c.board);
    auto ros = ombrix::connect_router(fake.address(), "admin", "", false);
    EXPECT_EQ(c.apply(*ros).value("ok", false), true);
    std::map<std::string, size_t> sizes;
    for (const char* menu :
         {"/ip/address", "/ip/dhcp-client", "/ip/dhcp-server", "/ip/pool", "/ip/dhcp-server/network",
          "/ip/route", "/interface/pppoe-client", "/interface/list/member"})
      sizes[menu] = fake.table(menu).size();
    fake.clear_record();
    EXPECT_EQ(c.apply(*ros).value("ok", false), true);
    for (const auto& [menu, n] : sizes) EXPECT_EQ(fake.table(menu).size(), n) << menu;
    // The second WiFi call writes its settings again (the key may have
    // changed); nothing else is written twice.
    for (const auto& w : writes(fake))
      EXPECT_TRUE(w == "/interface/wireless/security-profiles/set" || w == "/interface/wireless/set") << w;
    c.check(fake);
    EXPECT_EQ(fake.anomalies(), std::vector<std::string>{});
  }
}

// The offline demo does the bench's configuration work: every set-up twice on
// the simulated mAP, ending in tables a unit would hold.
TEST(Connectivity, TwiceOnTheSimulatedMap) {
  ombrix::SimRouter sim;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ombrix::apply_wan(sim, "dhcp").value("ok", false), true);
    EXPECT_EQ(ombrix::apply_wan(sim, "static", "10.0.0.2/24", "10.0.0.1").value("ok", false), true);
    EXPECT_EQ(ombrix::apply_wan(sim, "pppoe", "", "", "isp", "pw").value("ok", false), true);
    EXPECT_EQ(ombrix::apply_wifi_station(sim, "Shop WiFi", "s3cr3t-psk").value("ok", false), true);
    const Json lan = ombrix::apply_lan(sim, "10.1.2.1/24");
    EXPECT_EQ(lan.value("ok", false), true) << lan.dump();
    EXPECT_EQ(lan.value("interface", ""), "bridge");
    EXPECT_EQ(lan.value("changed", true), round == 0);
  }
  const auto lookup = [&sim](const std::string& menu) -> const Rows* {
    auto it = sim.tables.find(menu);
    return it == sim.tables.end() ? nullptr : &it->second;
  };
  EXPECT_EQ(ombrix::routeros_model::anomalies(lookup), std::vector<std::string>{});
  EXPECT_EQ(sim.tables["/ip dhcp-server"].size(), 1u);
  EXPECT_EQ(sim.tables["/ip dhcp-client"].size(), 2u);  // ether1's and wlan1's
  EXPECT_EQ(sim.tables["/interface wireless"][0]["mode"], "station");
}

TEST(Connectivity, BadSubnetWritesNothingOnAFactoryMap) {
  testsupport::FakeRouterOS fake("map");
  auto ros = ombrix::connect_router(fake.address(), "admin", "", false);
  const Json fault = ombrix::apply_lan(*ros, "10.1.2.0/33");
  EXPECT_EQ(fault.value("code", ""), "OX-202");
  EXPECT_EQ(fake.commands(), std::vector<std::string>{"/login"});
  EXPECT_EQ(fake.find_row("/ip/dhcp-server", "name", "defconf").value("interface", ""), "bridge");
}

}  // namespace

namespace {

// ---- corrections -----------------------------------------------------------------

// The operator applies a setting, then corrects it: the second call changes
// the agent's own item in place and says so, a third identical call changes
// nothing and says that, and the unit ends holding the second values only.
TEST(Connectivity, CorrectionsTakeEffectOnFactoryBoards) {
  using Fake = testsupport::FakeRouterOS;
  using Apply = std::function<Json(RouterSession&)>;
  struct Case {
    const char* board;
    const char* name;
    Apply first, second;
    std::function<void(const Fake&)> check;
  };
  auto where = [](const Fake& f, const char* menu, const char* key, const std::string& value) {
    std::vector<Json> out;
    for (const auto& r : f.table(menu))
      if (r.value(key, "") == value) out.push_back(r);
    return out;
  };
  auto in_wan = [](const Fake& f, const std::string& iface) {
    int n = 0;
    for (const auto& m : f.table("/interface/list/member"))
      n += m.value("list", "") == "WAN" && m.value("interface", "") == iface;
    return n;
  };
  auto wifi = [&](const char* board) {
    return Case{board, "wifi station: other SSID and password",
                [](RouterSession& r) { return ombrix::apply_wifi_station(r, "Shop WiFi", "first-psk"); },
                [](RouterSession& r) { return ombrix::apply_wifi_station(r, "Plant WiFi", "second-psk"); },
                [&](const Fake& f) {
                  const auto wlan = where(f, "/interface/wireless", "name", "wlan1");
                  ASSERT_EQ(wlan.size(), 1u);
                  EXPECT_EQ(wlan[0].value("ssid", ""), "Plant WiFi");
                  const auto prof =
                      where(f, "/interface/wireless/security-profiles", "name", "ombrix-station");
                  ASSERT_EQ(prof.size(), 1u);
                  EXPECT_EQ(prof[0].value("wpa2-pre-shared-key", ""), "second-psk");
                  EXPECT_EQ(in_wan(f, "wlan1"), 1);
                }};
  };
  auto lan = [&](const char* board) {
    return Case{board, "lan: the window's subnet, then another",
                [](RouterSession& r) { return ombrix::apply_lan(r, "192.168.188.1/24"); },
                [](RouterSession& r) { return ombrix::apply_lan(r, "10.20.30.1/24"); },
                [&](const Fake& f) {
                  const auto ours = where(f, "/ip/address", "comment", "ombrix lan");
                  ASSERT_EQ(ours.size(), 1u);
                  EXPECT_EQ(ours[0].value("address", ""), "10.20.30.1/24");
                  EXPECT_EQ(ours[0].value("interface", ""), "bridge");
                  EXPECT_TRUE(where(f, "/ip/address", "address", "192.168.188.1/24").empty());
                  // The bench keeps its path to the unit.
                  EXPECT_EQ(where(f, "/ip/address", "address", "192.168.88.1/24").size(), 1u);
                  const auto pool = where(f, "/ip/pool", "name", "ombrix-lan-pool");
                  ASSERT_EQ(pool.size(), 1u);
                  EXPECT_EQ(pool[0].value("ranges", ""), "10.20.30.100-10.20.30.200");
                  const auto net = where(f, "/ip/dhcp-server/network", "address", "10.20.30.0/24");
                  ASSERT_EQ(net.size(), 1u);
                  EXPECT_EQ(net[0].value("gateway", ""), "10.20.30.1");
                  EXPECT_TRUE(where(f, "/ip/dhcp-server/network", "address", "192.168.188.0/24").empty());
                  const auto server = where(f, "/ip/dhcp-server", "name", "ombrix-lan");
                  ASSERT_EQ(server.size(), 1u);
                  EXPECT_EQ(server[0].value("interface", ""), "bridge");
                }};
  };
  const std::vector<Case> cases = {
      {"map", "wan static: other address and gateway",
       [](RouterSession& r) { return ombrix::apply_wan(r, "static", "10.0.0.2/24", "10.0.0.1"); },
       [](RouterSession& r) { return ombrix::apply_wan(r, "static", "10.0.0.3/24", "10.0.0.254"); },
       [&](const Fake& f) {
         const auto ours = where(f, "/ip/address", "comment", "ombrix wan static");
         ASSERT_EQ(ours.size(), 1u);
         EXPECT_EQ(ours[0].value("address", ""), "10.0.0.3/24");
         EXPECT_TRUE(where(f, "/ip/address", "address", "10.0.0.2/24").empty());
         const auto gw = where(f, "/ip/route", "comment", "ombrix wan gw");
         ASSERT_EQ(gw.size(), 1u);
         EXPECT_EQ(gw[0].value("gateway", ""), "10.0.0.254");
         EXPECT_EQ(in_wan(f, "ether1"), 1);
       }},
      {"map", "wan pppoe: other credentials",
       [](RouterSession& r) { return ombrix::apply_wan(r, "pppoe", "", "", "isp-user", "first-pw"); },
       [](RouterSession& r) { return ombrix::apply_wan(r, "pppoe", "", "", "isp-other", "second-pw"); },
       [&](const Fake& f) {
         const auto client = f.table("/interface/pppoe-client");
         ASSERT_EQ(client.size(), 1u);
         EXPECT_EQ(client[0].value("user", ""), "isp-other");
         EXPECT_EQ(client[0].value("password", ""), "second-pw");
         // Without this the LAN gets no NAT over PPPoE.
         EXPECT_EQ(in_wan(f, client[0].value("name", "?")), 1);
       }},
      wifi("map"),
      wifi("knot"),
      lan("map"),
      lan("knot"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + ": " + c.name);
    Fake fake(c.board);
    auto ros = ombrix::connect_router(fake.address(), "admin", "", false);
    const Json first = c.first(*ros);
    EXPECT_EQ(first.value("changed", false), true) << first.dump();
    const Json second = c.second(*ros);
    EXPECT_EQ(second.value("ok", false), true) << second.dump();
    EXPECT_EQ(second.value("changed", false), true) << second.dump();
    fake.clear_record();
    const Json again = c.second(*ros);
    EXPECT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_EQ(again.value("changed", true), false) << again.dump();
    for (const auto& cmd : fake.commands())
      EXPECT_TRUE(cmd.size() > 6 && cmd.compare(cmd.size() - 6, 6, "/print") == 0) << cmd;
    c.check(fake);
    EXPECT_EQ(fake.anomalies(), std::vector<std::string>{});
  }
}

// A unit set up without the factory configuration has no WAN list: the
// uplink's set-up makes it, with a masquerade on it, instead of adding a
// member to a list the unit refuses to know.
TEST(Connectivity, AUnitWithoutTheWanListGetsItWithItsMasquerade) {
  using Fake = testsupport::FakeRouterOS;
  struct Case {
    const char* board;
    const char* name;
    std::function<Json(RouterSession&)> apply;
    std::string uplink;
  };
  const std::vector<Case> cases = {
      {"map", "pppoe", [](RouterSession& r) { return ombrix::apply_wan(r, "pppoe", "", "", "isp", "pw"); },
       "pppoe-out1"},
      {"map", "dhcp", [](RouterSession& r) { return ombrix::apply_wan(r, "dhcp"); }, "ether1"},
      {"map", "wifi", [](RouterSession& r) { return ombrix::apply_wifi_station(r, "Shop", "k3y-k3y-k3y"); },
       "wlan1"},
      {"knot", "wifi", [](RouterSession& r) { return ombrix::apply_wifi_station(r, "Shop", "k3y-k3y-k3y"); },
       "wlan1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + ": " + c.name);
    Fake fake(c.board);
    fake.set_table("/interface/list", Json::array());
    fake.set_table("/interface/list/member", Json::array());
    fake.set_table("/ip/firewall/nat", Json::array());
    auto ros = ombrix::connect_router(fake.address(), "admin", "", false);
    const Json r = c.apply(*ros);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    ASSERT_TRUE(fake.find_row("/interface/list", "name", "WAN").is_object());
    const Json member = fake.find_row("/interface/list/member", "interface", c.uplink);
    ASSERT_TRUE(member.is_object());
    EXPECT_EQ(member.value("list", ""), "WAN");
    const Json nat = fake.find_row("/ip/firewall/nat", "action", "masquerade");
    ASSERT_TRUE(nat.is_object());
    EXPECT_EQ(nat.value("out-interface-list", ""), "WAN");
    EXPECT_EQ(nat.value("chain", ""), "srcnat");
  }
}

// Input the agent cannot write is refused before any command, with advice
// about the input rather than about the unit.
TEST(Connectivity, RefusedInputGetsAdviceAboutTheInput) {
  struct Case {
    const char* name;
    std::function<Json(RouterSession&)> apply;
    std::string fix_names;
  };
  const std::vector<Case> cases = {
      {"the network address the LAN field's caption invites",
       [](RouterSession& r) { return ombrix::apply_lan(r, "192.168.188.0/24"); }, "e.g. 192.168.188.1/24"},
      {"no prefix length", [](RouterSession& r) { return ombrix::apply_lan(r, "192.168.188.1"); },
       "e.g. 192.168.188.1/24"},
      {"static WAN without address",
       [](RouterSession& r) { return ombrix::apply_wan(r, "static", "", "10.0.0.1"); }, "prefix length"},
      {"unknown WAN mode", [](RouterSession& r) { return ombrix::apply_wan(r, "adsl"); }, "PPPoE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouter r;
    const Json f = c.apply(r);
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(f.value("code", ""), "OX-202");
    EXPECT_NE(f.value("fix", "").find(c.fix_names), std::string::npos) << f.dump();
    EXPECT_EQ(f.value("fix", "").find("factory reset"), std::string::npos) << f.dump();
    EXPECT_EQ(f.value("label", "").find("rejected by router"), std::string::npos) << f.dump();
  }
}

}  // namespace

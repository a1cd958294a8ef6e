// Uplink and LAN set-up: the exact command sequence each operation sends for
// a given router, what it leaves behind, and the fault it returns.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agentlib/connectivity.h"
#include "core/json_text.h"
#include "core/router.h"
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

  Rows run(const std::string& path, const std::string& cmd, const Json& params) override {
    std::string line = cmd + " " + path;
    for (auto it = params.begin(); it != params.end(); ++it)
      line += " " + it.key() + "=" + (it->is_string() ? it->get<std::string>() : it->dump());
    log.push_back(line);
    if (!refuse_prefix.empty() && line.rfind(refuse_prefix, 0) == 0) throw RouterError(refuse_text);
    Rows& t = tables[path];
    if (cmd == "print") return t;
    if (cmd == "add") {
      Json row = {{".id", "*" + std::to_string(t.size() + 1)}};
      for (auto it = params.begin(); it != params.end(); ++it) row[it.key()] = *it;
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
Json fault(const std::string& code, const std::string& detail) { return Json{{"code", code}, {"detail", detail}}; }

// ---- WAN -------------------------------------------------------------------

struct WanCase {
  const char* name;
  std::map<std::string, Rows> seed;
  std::string mode, ip, gw, user, password;
  std::string refuse;
  Expect expect;
};

TEST(ApplyWan, CommandsAndResults) {
  const std::vector<WanCase> cases = {
      {"dhcp on a fresh unit adds the client",
       {},
       "dhcp", "", "", "", "", "",
       {{"print /ip dhcp-client", "add /ip dhcp-client interface=ether1 disabled=no use-peer-dns=yes"}, ok()}},
      {"dhcp with a disabled client on ether1 only looks",
       {{"/ip dhcp-client", {{{".id", "*1"}, {"interface", "ether1"}, {"disabled", "true"}}}}},
       "dhcp", "", "", "", "", "",
       {{"print /ip dhcp-client"}, ok()}},
      {"dhcp with a client on another interface still adds ether1's",
       {{"/ip dhcp-client", {{{".id", "*1"}, {"interface", "wlan1"}}}}},
       "dhcp", "", "", "", "", "",
       {{"print /ip dhcp-client", "add /ip dhcp-client interface=ether1 disabled=no use-peer-dns=yes"}, ok()}},
      {"static with gateway",
       {},
       "static", "10.0.0.2/24", "10.0.0.1", "", "", "",
       {{"add /ip address address=10.0.0.2/24 interface=ether1 comment=ombrix wan static",
         "add /ip route dst-address=0.0.0.0/0 gateway=10.0.0.1 comment=ombrix wan gw"},
        ok()}},
      {"static without gateway adds no route",
       {},
       "static", "10.0.0.2/24", "", "", "", "",
       {{"add /ip address address=10.0.0.2/24 interface=ether1 comment=ombrix wan static"}, ok()}},
      {"static without address sends nothing",
       {},
       "static", "", "10.0.0.1", "", "", "",
       {{}, fault("OX-202", "static WAN needs an address")}},
      {"pppoe",
       {},
       "pppoe", "", "", "isp-user", "isp pass", "",
       {{"add /interface pppoe-client interface=ether1 user=isp-user password=isp pass disabled=no "
         "add-default-route=yes use-peer-dns=yes"},
        ok()}},
      {"mode in capitals is unknown",
       {},
       "DHCP", "", "", "", "", "",
       {{}, fault("OX-202", "unknown wan mode 'DHCP'")}},
      {"unknown mode",
       {},
       "adsl", "1.2.3.4/24", "", "", "", "",
       {{}, fault("OX-202", "unknown wan mode 'adsl'")}},
      {"router refuses the static route: the address stays",
       {},
       "static", "10.0.0.2/24", "10.0.0.1", "", "", "add /ip route",
       {{"add /ip address address=10.0.0.2/24 interface=ether1 comment=ombrix wan static",
         "add /ip route dst-address=0.0.0.0/0 gateway=10.0.0.1 comment=ombrix wan gw"},
        fault("OX-202", "wan apply failed: failure: refused by test")}},
      {"router refuses the print",
       {},
       "dhcp", "", "", "", "", "print /ip dhcp-client",
       {{"print /ip dhcp-client"}, fault("OX-202", "wan apply failed: failure: refused by test")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouter r;
    r.tables = c.seed;
    r.refuse_prefix = c.refuse;
    Json got = ombrix::apply_wan(r, c.mode, c.ip, c.gw, c.user, c.password);
    EXPECT_EQ(r.log, c.expect.commands);
    check_result(got, c.expect.result);
  }
}

TEST(ApplyWan, DhcpTwiceAddsOneClient) {
  TableRouter r;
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
      "set /interface wireless .id=wlan1 mode=station ssid=Shop WiFi security-profile=ombrix-station disabled=no";
  const std::vector<WifiCase> cases = {
      {"fresh unit",
       {{"/interface wireless", wlan1}},
       "",
       {{"print /interface wireless security-profiles", add_profile, "print /interface wireless", set_wlan1,
         "print /ip dhcp-client", "add /ip dhcp-client interface=wlan1 disabled=no use-peer-dns=yes"},
        ok()}},
      {"profile and DHCP client already there: profile set by name, nothing added",
       {{"/interface wireless", wlan1},
        {"/interface wireless security-profiles", profile},
        {"/ip dhcp-client", {{{".id", "*1"}, {"interface", "wlan1"}}}}},
       "",
       {{"print /interface wireless security-profiles",
         "set /interface wireless security-profiles .id=ombrix-station authentication-types=wpa2-psk "
         "mode=dynamic-keys wpa2-pre-shared-key=s3cr3t-psk",
         "print /interface wireless", set_wlan1, "print /ip dhcp-client"},
        ok()}},
      {"first wlan the router lists wins, non-wlan rows skipped",
       {{"/interface wireless", {{{"name", "cap0"}}, {{"name", "wlan2"}}, {{"name", "wlan1"}}}}},
       "",
       {{"print /interface wireless security-profiles", add_profile, "print /interface wireless",
         "set /interface wireless .id=wlan2 mode=station ssid=Shop WiFi security-profile=ombrix-station "
         "disabled=no",
         "print /ip dhcp-client", "add /ip dhcp-client interface=wlan2 disabled=no use-peer-dns=yes"},
        ok()}},
      {"no wireless interface: the profile is written, then OX-201",
       {{"/interface wireless", {{{"name", "ether1"}}}}},
       "",
       {{"print /interface wireless security-profiles", add_profile, "print /interface wireless"},
        fault("OX-201", "no wireless interface found")}},
      {"router refuses the interface change",
       {{"/interface wireless", wlan1}},
       "set /interface wireless .id",
       {{"print /interface wireless security-profiles", add_profile, "print /interface wireless", set_wlan1},
        fault("OX-202", "wifi apply failed: failure: refused by test")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRouter r;
    r.tables = c.seed;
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
  const Lines head_ether2 = {"print /interface bridge port", "print /ip address",
                             "add /ip address address=192.168.188.1/24 interface=ether2 comment=ombrix lan",
                             "print /ip dhcp-server"};
  auto dhcp_part = [](const std::string& iface, const std::string& prefix, const std::string& base,
                      const std::string& len) {
    return Lines{"print /ip pool",
                 "add /ip pool name=ombrix-lan-pool ranges=" + prefix + ".100-" + prefix + ".200",
                 "print /ip dhcp-server network",
                 "add /ip dhcp-server network address=" + prefix + ".0/" + len + " gateway=" + base +
                     " dns-server=8.8.8.8",
                 "add /ip dhcp-server name=ombrix-lan interface=" + iface +
                     " address-pool=ombrix-lan-pool disabled=no"};
  };
  auto cat = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Rows server = {{{".id", "*1"}, {"name", "ombrix-lan"}, {"interface", "ether2"}}};
  const Json lan_fault = fault("OX-202", "lan apply failed: failure: refused by test");

  const std::vector<LanCase> cases = {
      {"fresh unit without bridge ports: ether2, default subnet",
       {},
       "192.168.188.1/24",
       "",
       {cat(head_ether2, dhcp_part("ether2", "192.168.188", "192.168.188.1", "24")),
        Json{{"ok", true}, {"interface", "ether2"}}}},
      {"ether2 in the factory bridge: the bridge takes the address and the server",
       {{"/interface bridge port", {{{".id", "*1"}, {"interface", "ether2"}, {"bridge", "br-lan"}}}}},
       "10.20.30.1/16",
       "",
       {cat({"print /interface bridge port", "print /ip address",
             "add /ip address address=10.20.30.1/16 interface=bridge comment=ombrix lan", "print /ip dhcp-server"},
            dhcp_part("bridge", "10.20.30", "10.20.30.1", "16")),
        Json{{"ok", true}, {"interface", "bridge"}}}},
      {"bridge ports without ether2 keep the address on ether2",
       {{"/interface bridge port", {{{".id", "*1"}, {"interface", "ether3"}}}}},
       "192.168.188.1/24",
       "",
       {cat(head_ether2, dhcp_part("ether2", "192.168.188", "192.168.188.1", "24")),
        Json{{"ok", true}, {"interface", "ether2"}}}},
      {"a second slash ends the prefix length",
       {},
       "172.16.5.9/20/x",
       "",
       {cat({"print /interface bridge port", "print /ip address",
             "add /ip address address=172.16.5.9/20/x interface=ether2 comment=ombrix lan", "print /ip dhcp-server"},
            dhcp_part("ether2", "172.16.5", "172.16.5.9", "20")),
        ok()}},
      {"already set up (address and server): three prints only",
       {{"/ip address", {{{".id", "*1"}, {"address", "192.168.188.1/24"}, {"interface", "ether2"},
                          {"comment", "ombrix lan"}}}},
        {"/ip dhcp-server", server}},
       "192.168.188.1/24",
       "",
       {{"print /interface bridge port", "print /ip address", "print /ip dhcp-server"}, ok()}},
      {"an ombrix lan address with another subnet stays and no second one is added",
       {{"/ip address", {{{".id", "*1"}, {"address", "10.9.9.1/24"}, {"interface", "ether2"},
                          {"comment", "ombrix lan"}}}},
        {"/ip dhcp-server", server}},
       "192.168.188.1/24",
       "",
       {{"print /interface bridge port", "print /ip address", "print /ip dhcp-server"}, ok()}},
      {"the same comment on another interface does not count",
       {{"/ip address", {{{".id", "*1"}, {"address", "192.168.188.1/24"}, {"interface", "ether3"},
                          {"comment", "ombrix lan"}}}},
        {"/ip dhcp-server", server}},
       "192.168.188.1/24",
       "",
       {{"print /interface bridge port", "print /ip address",
         "add /ip address address=192.168.188.1/24 interface=ether2 comment=ombrix lan", "print /ip dhcp-server"},
        ok()}},
      {"subnet without a slash on a fresh unit: address written, no DHCP part",
       {},
       "192.168.188.1",
       "",
       {{"print /interface bridge port", "print /ip address",
         "add /ip address address=192.168.188.1 interface=ether2 comment=ombrix lan", "print /ip dhcp-server"},
        fault("OX-202", "lan apply failed: subnet '192.168.188.1' has no prefix length")}},
      {"subnet without a slash where the server exists succeeds",
       {{"/ip dhcp-server", server}},
       "192.168.188.1",
       "",
       {{"print /interface bridge port", "print /ip address",
         "add /ip address address=192.168.188.1 interface=ether2 comment=ombrix lan", "print /ip dhcp-server"},
        ok()}},
      {"a set-up cut off after the pool is completed without a second pool",
       {{"/ip pool", {{{".id", "*1"}, {"name", "ombrix-lan-pool"}, {"ranges", "192.168.188.100-192.168.188.200"}}}},
        {"/ip address", {{{".id", "*1"}, {"address", "192.168.188.1/24"}, {"interface", "ether2"},
                          {"comment", "ombrix lan"}}}}},
       "192.168.188.1/24",
       "",
       {{"print /interface bridge port", "print /ip address", "print /ip dhcp-server", "print /ip pool",
         "print /ip dhcp-server network",
         "add /ip dhcp-server network address=192.168.188.0/24 gateway=192.168.188.1 dns-server=8.8.8.8",
         "add /ip dhcp-server name=ombrix-lan interface=ether2 address-pool=ombrix-lan-pool disabled=no"},
        ok()}},
      {"router refuses the server: pool and network stay",
       {},
       "192.168.188.1/24",
       "add /ip dhcp-server name",
       {cat(head_ether2, dhcp_part("ether2", "192.168.188", "192.168.188.1", "24")), lan_fault}},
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
  ASSERT_TRUE(ombrix::apply_lan(r).value("ok", false));
  EXPECT_EQ(r.log, (Lines{"print /interface bridge port", "print /ip address", "print /ip dhcp-server"}));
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
  EXPECT_EQ(ombrix::apply_wan(*ros, "dhcp"), (Json{{"ok", true}}));
  EXPECT_EQ(fake.table("/ip/dhcp-client").size(), 1u);

  // The interface is changed by name through the session's name look-up.
  EXPECT_EQ(ombrix::apply_wifi_station(*ros, "Shop WiFi", "s3cr3t-psk"), (Json{{"ok", true}}));
  const Json wlan = fake.find_row("/interface/wireless", "name", "wlan1");
  EXPECT_EQ(wlan.value("mode", ""), "station");
  EXPECT_EQ(wlan.value("ssid", ""), "Shop WiFi");
  EXPECT_EQ(wlan.value("security-profile", ""), "ombrix-station");
  EXPECT_EQ(fake.find_row("/interface/wireless/security-profiles", "name", "ombrix-station")
                .value("wpa2-pre-shared-key", ""),
            "s3cr3t-psk");
  EXPECT_TRUE(fake.find_row("/ip/dhcp-client", "interface", "wlan1").is_object());
  // A second time the profile is changed, not added again.
  EXPECT_EQ(ombrix::apply_wifi_station(*ros, "Shop WiFi", "n3w-psk"), (Json{{"ok", true}}));
  EXPECT_EQ(fake.table("/interface/wireless/security-profiles").size(), 2u);
  EXPECT_EQ(fake.find_row("/interface/wireless/security-profiles", "name", "ombrix-station")
                .value("wpa2-pre-shared-key", ""),
            "n3w-psk");

  // ether2 is in the factory bridge, so the bridge takes the LAN.
  EXPECT_EQ(ombrix::apply_lan(*ros, "10.20.30.1/24"), (Json{{"ok", true}, {"interface", "bridge"}}));
  const Json addr = fake.find_row("/ip/address", "comment", "ombrix lan");
  EXPECT_EQ(addr.value("address", ""), "10.20.30.1/24");
  EXPECT_EQ(addr.value("interface", ""), "bridge");
  EXPECT_EQ(fake.find_row("/ip/dhcp-server", "name", "ombrix-lan").value("interface", ""), "bridge");
  EXPECT_EQ(fake.find_row("/ip/pool", "name", "ombrix-lan-pool").value("ranges", ""), "10.20.30.100-10.20.30.200");
  EXPECT_EQ(fake.find_row("/ip/dhcp-server/network", "address", "10.20.30.0/24").value("gateway", ""), "10.20.30.1");

  // A refusal comes back with the unit's own words.
  fake.refuse("/ip/address/add", "failure: already have such address");
  EXPECT_EQ(ombrix::apply_wan(*ros, "static", "10.0.0.2/24").value("detail", ""),
            "wan apply failed: failure: already have such address");
}

}  // namespace

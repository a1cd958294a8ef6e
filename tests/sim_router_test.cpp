// The simulated mAP 2nD behind --simulate.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sim_router.h"
#include "support/fake_routeros.h"

using namespace ombrix;

namespace {

std::string error_of(RouterSession& ros, const std::string& path, const std::string& cmd,
                     const Json& params) {
  try {
    ros.run(path, cmd, params);
  } catch (const RouterError& e) {
    return e.what();
  }
  return "<no error>";
}

std::vector<std::string> ids(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value(".id", "-"));
  return out;
}

}  // namespace

TEST(SimRouter, StartsFromTheFactoryConfigurationOfAMap) {
  SimRouter sim;
  EXPECT_EQ(sim.version, "7.19.2");
  EXPECT_FALSE(sim.fail_users);
  const Row res = sim.run("/system resource", "print").at(0);
  EXPECT_EQ(res["version"], "7.19.2");
  EXPECT_EQ(res["cpu-load"], 3);
  EXPECT_EQ(Json(sim.run("/system routerboard", "print")),
            Json::parse(R"([{"board-name": "mAP 2nD", "model": "RBmAP2nD"}])"));
  EXPECT_EQ(sim.run("/user", "print").at(0)[".id"], "*1");
  EXPECT_EQ(sim.run("/system identity", "print").at(0)["name"], "MikroTik");
  // The defconf LAN: bridge of ether2 and wlan1 with 192.168.88.1/24, its
  // DHCP server, pool and network; ether1 is the WAN with a DHCP client.
  EXPECT_EQ(Json(sim.run("/interface bridge port", "print")).size(), 2u);
  const Row addr = sim.run("/ip address", "print").at(0);
  EXPECT_EQ(addr["address"], "192.168.88.1/24");
  EXPECT_EQ(addr["interface"], "bridge");
  EXPECT_EQ(addr["invalid"], false);
  const Row server = sim.run("/ip dhcp-server", "print").at(0);
  EXPECT_EQ(server["name"], "defconf");
  EXPECT_EQ(server["interface"], "bridge");
  EXPECT_EQ(sim.run("/ip pool", "print").at(0)["name"], "default-dhcp");
  EXPECT_EQ(sim.run("/ip dhcp-server network", "print").at(0)["address"], "192.168.88.0/24");
  EXPECT_EQ(sim.run("/ip dhcp-client", "print").at(0)["interface"], "ether1");
  // The defconf firewall: eleven filter rules, the input drop rule fifth;
  // the masquerade rule towards the WAN list.
  const Rows filter = sim.run("/ip firewall filter", "print");
  ASSERT_EQ(filter.size(), 11u);
  EXPECT_EQ(filter[4]["comment"], "defconf: drop all not coming from LAN");
  EXPECT_EQ(ids(filter).back(), "*11");
  EXPECT_EQ(sim.run("/ip firewall nat", "print").at(0)["out-interface-list"], "WAN");
  for (const char* empty :
       {"/interface wireguard", "/interface wireguard peers", "/ip route", "/interface lte",
        "/interface pppoe-client", "/interface wireless registration-table"})
    EXPECT_TRUE(sim.run(empty, "print").empty()) << empty;
}

TEST(SimRouter, FetchAlwaysFinishes) {
  SimRouter sim;
  for (const Json& params :
       {Json::object(), Json{{"url", "https://portal.example/health"}, {"duration", "8s"}},
        Json{{"url", ""}, {"mode", "ftp"}}})
    EXPECT_EQ(Json(sim.run("/tool", "fetch", params)), Json::parse(R"([{"status": "finished"}])")) << params;
}

TEST(SimRouter, AddNumbersRowsPerTableAndHonoursPlaceBefore) {
  SimRouter sim;
  const Rows first = sim.run("/ip firewall mangle", "add", {{"chain", "input"}, {"comment", "a"}});
  EXPECT_EQ(Json(first), Json::parse(R"([{".id": "*1", "chain": "input", "comment": "a"}])"));
  sim.run("/ip firewall mangle", "add", {{"chain", "input"}, {"comment", "b"}});
  EXPECT_EQ(ids(sim.run("/ip firewall mangle", "print")), (std::vector<std::string>{"*1", "*2"}));
  // Before an existing row: it lands just ahead of it.
  // Before an existing row: it lands just ahead of it, and where it was put
  // is not one of its properties.
  const Rows placed =
      sim.run("/ip firewall mangle", "add", {{"chain", "input"}, {"comment", "c"}, {"place-before", "*2"}});
  EXPECT_EQ(Json(placed), Json::parse(R"([{".id": "*3", "chain": "input", "comment": "c"}])"));
  EXPECT_EQ(ids(sim.run("/ip firewall mangle", "print")), (std::vector<std::string>{"*1", "*3", "*2"}));
  // Before an id no row has: refused, as RouterOS does, and nothing added.
  EXPECT_EQ(error_of(sim, "/ip firewall mangle", "add",
                     {{"chain", "input"}, {"comment", "d"}, {"place-before", "*99"}}),
            "no such item");
  EXPECT_EQ(ids(sim.run("/ip firewall mangle", "print")), (std::vector<std::string>{"*1", "*3", "*2"}));
  // Numbering is per table and follows the factory rows.
  EXPECT_EQ(sim.run("/ip pool", "add", {{"name", "p"}, {"ranges", "10.9.0.10-10.9.0.20"}}).at(0)[".id"],
            "*2");
}

TEST(SimRouter, WireguardAddMakesAPublicKeyFromTheName) {
  SimRouter sim;
  const Row hub = sim.run("/interface wireguard", "add", {{"name", "wg-hub"}, {"mtu", 1350}}).at(0);
  EXPECT_EQ(hub["public-key"], "7j36T+YWendTZZrKANaEBpC2LwclLw6Ng6G4i+ZVD58=");  // Base64(SHA-256("wg-hub"))
  EXPECT_EQ(hub["mtu"], 1350);
  const Row unnamed = sim.run("/interface wireguard", "add", Json::object()).at(0);
  EXPECT_EQ(unnamed["public-key"], "mdOCxeOQxNVCPwanqyfoyGPRLiUtcRZ2PbXpNTVBmRA=");  // of "wg"
  EXPECT_EQ(sim.run("/interface wireguard", "print").at(0)["public-key"], hub["public-key"]);
  // Only that menu gets keys.
  EXPECT_FALSE(sim.run("/interface wireguard peers", "add", {{"name", "hub"}}).at(0).contains("public-key"));
}

TEST(SimRouter, SetPicksItsRow) {
  SimRouter sim;
  // Without an id: the first (only) row.
  EXPECT_EQ(Json(sim.run("/system identity", "set", {{"name", "Ombrix-Edge"}})),
            Json::parse(R"([{"name": "Ombrix-Edge"}])"));
  EXPECT_EQ(sim.run("/system identity", "print").at(0)["name"], "Ombrix-Edge");
  // By id.
  sim.run("/user", "set", {{".id", "*1"}, {"password", "rotated"}});
  EXPECT_EQ(sim.run("/user", "print").at(0)["password"], "rotated");
  // By a name given as the id, as a real session resolves it.
  sim.run("/interface wireless", "set", {{".id", "wlan1"}, {"mode", "station"}, {"ssid", "shop"}});
  const Row wlan = sim.run("/interface wireless", "print").at(0);
  EXPECT_EQ(wlan["mode"], "station");
  EXPECT_EQ(wlan["ssid"], "shop");
  sim.run("/interface wireless security-profiles", "add",
          {{"name", "ombrix-station"}, {"mode", "dynamic-keys"}});
  sim.run("/interface wireless security-profiles", "set",
          {{".id", "ombrix-station"}, {"wpa2-pre-shared-key", "k2"}});
  EXPECT_EQ(sim.run("/interface wireless security-profiles", "print").at(1)["wpa2-pre-shared-key"], "k2");
  // By the set's own name property matching a row's name.
  sim.run("/ip pool", "add", {{"name", "lan-pool"}, {"ranges", "a"}});
  sim.run("/ip pool", "set", {{".id", "*7"}, {"name", "lan-pool"}, {"ranges", "b"}});
  EXPECT_EQ(sim.run("/ip pool", "print").at(1)["ranges"], "b");
  // Nothing matches: nothing changes, empty result.
  const Json before = Json(sim.run("/user", "print"));
  EXPECT_TRUE(sim.run("/user", "set", {{".id", "*9"}, {"password", "x"}}).empty());
  EXPECT_TRUE(sim.run("/user", "set", {{".id", "nobody"}, {"password", "x"}}).empty());
  EXPECT_TRUE(sim.run("/ip route", "set", {{"comment", "x"}}).empty());
  EXPECT_EQ(Json(sim.run("/user", "print")), before);
}

TEST(SimRouter, OtherCommandsChangeNothing) {
  SimRouter sim;
  sim.run("/ip address", "add", {{"address", "10.0.0.1/24"}});
  for (const char* cmd : {"remove", "enable", "monitor"})
    EXPECT_TRUE(sim.run("/ip address", cmd, {{".id", "*1"}}).empty()) << cmd;
  EXPECT_EQ(sim.run("/ip address", "print").size(), 2u);
}

TEST(SimRouter, UnknownMenusAppearEmpty) {
  SimRouter sim;
  EXPECT_FALSE(sim.tables.count("/ip service"));
  EXPECT_TRUE(sim.run("/ip service", "print").empty());
  EXPECT_TRUE(sim.tables.count("/ip service"));
  // The same levels with other blanks name the same table.
  sim.run("/ip  dhcp-server   network", "add", {{"address", "10.1.2.0/24"}});
  EXPECT_EQ(sim.run("/ip dhcp-server network/", "print").size(), 2u);
}

TEST(SimRouter, UserSetRejectionWhenAskedFor) {
  SimRouter sim;
  sim.fail_users = true;
  EXPECT_EQ(error_of(sim, "/user", "set", {{".id", "*1"}, {"password", "x"}}),
            "simulated /user set rejection");
  EXPECT_EQ(sim.run("/user", "print").at(0)["password"], "");
  EXPECT_EQ(error_of(sim, "/user", "add", {{"name", "readmon"}}), "<no error>");
  EXPECT_EQ(error_of(sim, "/tool", "fetch", Json::object()), "<no error>");
}

TEST(SimRouter, EachConnectionIsAFreshRouter) {
  auto a = connect_router("", "", "", true);
  auto b = connect_router("192.0.2.1", "admin", "whatever", true);
  ASSERT_NE(dynamic_cast<SimRouter*>(a.get()), nullptr);
  a->run("/system identity", "set", {{"name", "changed"}});
  EXPECT_EQ(b->run("/system identity", "print").at(0)["name"], "MikroTik");
}

TEST(SimRouter, ConcurrentAddsGetDistinctIds) {
  SimRouter sim;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) sim.run("/ip route", "add", {{"dst-address", "10.0.0.0/8"}});
    });
  for (auto& th : threads) th.join();
  const auto all = ids(sim.run("/ip route", "print"));
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 200u);
}

// Both stand-ins of a unit, the simulated mAP and the fake unit over the API,
// refuse what a factory-configured RouterOS 7 mAP refuses, in its words, and
// show invalid what it shows invalid.
TEST(UnitRules, SimulatedAndFakeMapRefuseAndFlagAlike) {
  struct Case {
    const char* path;
    const char* cmd;
    Json params;
    const char* error;  // "<no error>" when accepted
  };
  const std::vector<Case> cases = {
      {"/ip dhcp-server",
       "add",
       {{"name", "second"}, {"interface", "bridge"}, {"address-pool", "default-dhcp"}},
       "failure: interface already has dhcp server"},
      {"/ip dhcp-server",
       "add",
       {{"name", "defconf"}, {"interface", "ether1"}},
       "failure: already have such name"},
      {"/ip pool",
       "add",
       {{"name", "default-dhcp"}, {"ranges", "10.0.0.2-10.0.0.9"}},
       "failure: already have such name"},
      {"/interface wireguard", "add", {{"name", "wg-hub"}}, "<no error>"},
      {"/interface wireguard", "add", {{"name", "wg-hub"}}, "failure: already have interface with such name"},
      {"/ip address",
       "add",
       {{"address", "192.168.88.1/24"}, {"interface", "bridge"}},
       "failure: already have such address"},
      {"/ip address", "add", {{"address", "192.168.88.1/24"}, {"interface", "ether1"}}, "<no error>"},
      {"/ip firewall filter", "add", {{"chain", "input"}, {"place-before", "*99"}}, "no such item"},
      // Accepted, but left invalid: both interfaces are bridge ports.
      {"/ip address", "add", {{"address", "10.9.9.1/24"}, {"interface", "ether2"}}, "<no error>"},
      {"/ip dhcp-client", "add", {{"interface", "wlan1"}}, "<no error>"},
      {"/ip dhcp-server", "add", {{"name", "on-port"}, {"interface", "ether2"}}, "<no error>"},
  };
  testsupport::FakeRouterOS unit("map");
  const std::vector<std::pair<std::string, std::shared_ptr<RouterSession>>> stand_ins = {
      {"simulated", std::make_shared<SimRouter>()},
      {"fake", connect_router(unit.address(), "admin", "", false)}};
  for (const auto& [kind, ros] : stand_ins) {
    SCOPED_TRACE(kind);
    for (const auto& c : cases)
      EXPECT_EQ(error_of(*ros, c.path, c.cmd, c.params), c.error) << c.path << " " << c.params;

    auto invalid_on = [&ros = ros](const char* path, const char* iface) {
      for (const Row& r : ros->run(path, "print"))
        if (member_text(r, "interface") == iface) return r.value("invalid", Json(nullptr));
      return Json("<none>");
    };
    EXPECT_EQ(invalid_on("/ip address", "ether2"), true);
    EXPECT_EQ(invalid_on("/ip address", "bridge"), false);
    EXPECT_EQ(invalid_on("/ip dhcp-client", "wlan1"), true);
    EXPECT_EQ(invalid_on("/ip dhcp-client", "ether1"), false);
    EXPECT_EQ(invalid_on("/ip dhcp-server", "ether2"), true);
    // A set that would put a second server on the bridge is refused too.
    const std::string on_port =
        member_text(*find_row(ros->run("/ip dhcp-server", "print"), "name", "on-port"), ".id");
    EXPECT_EQ(error_of(*ros, "/ip dhcp-server", "set", {{".id", on_port}, {"interface", "bridge"}}),
              "failure: interface already has dhcp server");
    // Taking wlan1 out of the bridge (disabling its port) makes its client valid.
    const std::string port =
        member_text(*find_row(ros->run("/interface bridge port", "print"), "interface", "wlan1"), ".id");
    ros->run("/interface bridge port", "set", {{".id", port}, {"disabled", "yes"}});
    EXPECT_EQ(invalid_on("/ip dhcp-client", "wlan1"), false);
  }
}

// The provisioning run end to end: claim at the portal simulator, the ladder
// on the simulated mAP and on the real API client against the fake RouterOS
// unit, what the portal receives, what STATE shows, and what the router is
// left with after failures and interruptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/connectivity.h"
#include "core/config.h"
#include "core/provisioning.h"
#include "core/sim_router.h"
#include "core/state.h"
#include "support/fake_routeros.h"
#include "support/portal_sim_fixture.h"
#include "support/wait.h"

using ombrix::Json;
using testsupport::FakeRouterOS;
using testsupport::logged_header;
using testsupport::PortalSim;

namespace {

const char* const kPair = "TEST-0001";
// What the operator types for the router; it must reach the router only.
const char* const kOperatorPw = "Op3rator-S3cret!";
const char* const kNewAdminPw = "N3w-Adm1n-Pw";
const char* const kMonitorPw = "R3adm0n-Pw";
const char* const kFixedPsk = "cHNrLWZvci10aGUtaW50ZXJydXB0aW9uLXRlc3RzLQ==";
const std::string kEllipsis = "\xE2\x80\xA6";
const char* const kVerifyPass =
    "lan:pass, netmap:pass, wireguard:pass, hub-peer:pass, tunnel-addr:pass, mgmt-rules:pass, "
    "uplink-wan:pass";

// The intent the simulator hands out, with the members a test asserts on fixed.
Json intent_patch() {
  return Json{
      {"alloc",
       {{"device_name", "edge-lab-7"}, {"admin_password", kNewAdminPw}, {"monitor_password", kMonitorPw}}}};
}

// The same intent as a whole, for runs made without a claim.
Json whole_intent() {
  return Json{{"session_id", 17},
              {"alloc",
               {{"device_name", "edge-lab-7"},
                {"site_id", 42},
                {"virtual_subnet", "10.200.42.0/24"},
                {"lan_subnet", "192.168.42.0/24"},
                {"tunnel_ip", "10.255.0.42"},
                {"admin_password", kNewAdminPw},
                {"monitor_password", kMonitorPw}}},
              {"hub",
               {{"host", "203.0.113.10"},
                {"listen_port", 51820},
                {"public_key", "SFVCLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDAwMDA="}}},
              {"apn", "internet"}};
}

PortalSim& sim() {
  // https: the way the agent talks to the real portal.
  static PortalSim* s = new PortalSim(/*https=*/true);
  return *s;
}

void fresh_state() {
  ombrix::_reset_steps();
  ombrix::_set("idle", "agent v2 - connect to a unit to begin", "");
}

// Ladder as one text: p pass, f fail, a active, . pending (STEPS order).
std::string ladder() {
  std::string s;
  for (const auto& st : ombrix::state_copy().steps)
    s += st.state == "pass" ? 'p' : st.state == "fail" ? 'f' : st.state == "active" ? 'a' : '.';
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The step events the portal received, as [step, ok, detail] triples.
Json events_of(const Json& reqs) {
  Json ev = Json::array();
  for (const auto& r : reqs)
    if (ends_with(r["path"].get<std::string>(), "/events"))
      ev.push_back(Json::array({r["json"]["step"], r["json"]["ok"], r["json"]["detail"]}));
  return ev;
}

// The completion report's body, or null when none was sent.
Json completion_of(const Json& reqs) {
  for (const auto& r : reqs)
    if (ends_with(r["path"].get<std::string>(), "/complete")) return r["json"];
  return nullptr;
}

// The kinds of portal request in order: "claim", "event:<step>", "pubkey", "complete".
std::vector<std::string> request_kinds(const Json& reqs) {
  std::vector<std::string> k;
  for (const auto& r : reqs) {
    const std::string p = r["path"];
    if (p == "/provisioning/sessions/claim")
      k.push_back("claim");
    else if (ends_with(p, "/events"))
      k.push_back("event:" + r["json"]["step"].get<std::string>());
    else if (ends_with(p, "/pubkey"))
      k.push_back("pubkey");
    else if (ends_with(p, "/complete"))
      k.push_back("complete");
    else
      k.push_back(p);
  }
  return k;
}

// The simulator's record of the session a run claimed (the one its events name).
Json session_of(const Json& reqs) {
  for (const auto& r : reqs) {
    const std::string p = r["path"];
    if (!ends_with(p, "/events")) continue;
    const std::string prefix = "/provisioning/sessions/";
    const std::string id = p.substr(prefix.size(), p.size() - prefix.size() - std::string("/events").size());
    const Json state = sim().state();
    for (const auto& s : state["sessions"])
      if (s["session_id"] == id) return s;
  }
  return nullptr;
}

Json happy_events(const std::string& version, const std::string& pubkey) {
  return Json::array({
      {"connect", true, "connected to router"},
      {"firmware", true, "RouterOS " + version},
      {"pw-rotate", true, "admin password rotated"},
      {"hub-info", true, "hub 203.0.113.10:51820"},
      {"allocate", true, "site #42 virtual 10.200.42.0/24 tunnel 10.255.0.42"},
      {"device-keygen", true, "pubkey " + pubkey.substr(0, 16) + kEllipsis},
      {"publish-key", true, "hub peer written"},
      {"apply-config", true, "router configured"},
      {"verify", true, kVerifyPass},
      {"register", true, "device registered"},
  });
}

// The menus the run writes, with the key material that a fresh unit makes at
// random taken out, so two units' tables can be compared.
Json config_tables(const FakeRouterOS& fake) {
  Json out = Json::object();
  for (const char* menu : {"/system/identity", "/user", "/interface/wireguard", "/interface/wireguard/peers",
                           "/ip/address", "/ip/route", "/ip/pool", "/ip/dhcp-server",
                           "/ip/dhcp-server/network", "/ip/firewall/filter", "/ip/firewall/nat"}) {
    Json rows = fake.table(menu);
    for (auto& r : rows) {
      if (r.contains("private-key")) r["private-key"] = "<random>";
      if (r.contains("public-key") && std::string(menu) == "/interface/wireguard")
        r["public-key"] = "<random>";
    }
    out[menu] = rows;
  }
  return out;
}

// The commands that change the unit, each as "<command> =k=v ...".
std::vector<std::string> writes_of(const FakeRouterOS& fake) {
  std::vector<std::string> w;
  for (const auto& rq : fake.requests()) {
    if (rq.verb == "print" || rq.command == "/login") continue;
    std::string line = rq.command;
    for (auto it = rq.attrs.begin(); it != rq.attrs.end(); ++it)
      line += " " + it.key() + "=" + it->get<std::string>();
    w.push_back(line);
  }
  return w;
}

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().use_as_portal();
    sim().configure({{"reset", true}, {"pair_codes", {kPair}}, {"intent", intent_patch()}});
    fresh_state();
  }

  static void run_on(const FakeRouterOS& fake, const std::string& pw = kOperatorPw,
                     const std::string& user = "admin") {
    ombrix::run_provisioning(kPair, fake.address(), user, pw, false);
  }

  // A run that fails after it rotated the admin password, then the unit made
  // ready for a rerun with the same state as a fresh agent's.
  void fail_past_rotation(FakeRouterOS& fake) {
    fake.set_credentials("admin", kOperatorPw);
    fake.refuse("/ip/firewall/filter/add", "failure: refused by test");
    run_on(fake);
    ASSERT_EQ(ombrix::state_copy().phase, "failed");
    ASSERT_EQ(fake.find_row("/user", "name", "admin").value("password", ""), kNewAdminPw);
    fake.clear_scripts();
    fake.clear_record();
    SetUp();
  }

  // The passwords the unit was asked to log in with, in order.
  static std::vector<std::string> logins_of(const FakeRouterOS& fake) {
    std::vector<std::string> logins;
    for (const auto& rq : fake.requests())
      if (rq.command == "/login") logins.push_back(rq.attr("password"));
    return logins;
  }
};

// ---- rules -------------------------------------------------------------------

TEST(FirmwareRule, MajorAndMinorComparedAsNumbers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"7.19.2", true},   {"7.19", true},   {"7.19rc1", true}, {"7.19.2 (stable)", true},
      {"10.0", true},     {"8.1.1", true},  {"7.2", false},    {"7.18.9", false},
      {"6.49.10", false}, {"", false},      {"7", false},      {"7.", false},
      {"v7.19", false},   {" 7.19", false}, {"7.x19", false},  {"99999999999999999999.0", true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ombrix::firmware_ok(v), want) << "'" << v << "'";
}

TEST(LanGateway, FirstHostOfTheNetworkWithItsPrefixLength) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"192.168.42.0/24", "192.168.42.1/24"},
      {"10.1.2.0/23", "10.1.2.1/23"},
      {"10.20.30.0/16", "10.20.0.1/16"},
      {"10.1.2.128/25", "10.1.2.129/25"},
      {"10.9.8.4/30", "10.9.8.5/30"},
      {"10.0.0.0/8", "10.0.0.1/8"},
      {"10.1.2.7/24", "10.1.2.1/24"},  // host bits are the network's
      {"10.1.2.0/31", ""},
      {"10.1.2.0/7", ""},
      {"10.1.2.0", ""},
      {"lan", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& [subnet, want] : cases) EXPECT_EQ(ombrix::lan_gateway(subnet), want) << subnet.dump();
}

TEST(LadderAdvance, PassActivatesOnlyAPendingNextStep) {
  struct Case {
    const char* name;
    std::string before;  // ladder letters as ladder() writes them
    std::string step;
    bool ok;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"pass activates the next pending step", "a........", "connect", true, "pa......."},
      {"fail activates nothing", "a........", "connect", false, "f........"},
      {"a next step that already passed stays passed", "app......", "connect", true, "ppp......"},
      {"the last step activates nothing", "pppppppa.", "register", true, "pppppppap"},
      {"pw-rotate is no ladder step", "ppa......", "pw-rotate", true, "ppa......"},
      {"pw-rotate failing changes nothing either", "ppa......", "pw-rotate", false, "ppa......"},
      {"unknown names change nothing", "a........", "bogus", true, "a........"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_state();
    for (size_t i = 0; i < ombrix::STEPS.size(); ++i) {
      const char l = c.before[i];
      if (l != '.') ombrix::_step(ombrix::STEPS[i], l == 'p' ? "pass" : l == 'f' ? "fail" : "active", "old");
    }
    ombrix::on_step(c.step, c.ok, "new detail");
    EXPECT_EQ(ladder(), c.after);
    auto st = ombrix::state_copy();
    if (auto* rec = st.step(c.step)) {
      EXPECT_EQ(rec->detail, "new detail");
    }
    for (size_t i = 0; i < ombrix::STEPS.size(); ++i)
      if (c.before[i] == '.' && c.after[i] == 'a') {
        EXPECT_EQ(st.steps[i].detail, "");
      }
  }
}

// ---- happy runs -------------------------------------------------------------

TEST_F(Provisioning, HappyRunOnTheSimulatedMap) {
  ombrix::run_provisioning(kPair, "127.0.0.1", "", kOperatorPw, true);

  const Json reqs = sim().requests();
  const std::string key = ombrix::sim_public_key("wg-hub");
  EXPECT_EQ(events_of(reqs), happy_events("7.19.2", key));
  EXPECT_EQ(request_kinds(reqs),
            (std::vector<std::string>{"claim", "event:connect", "event:firmware", "event:pw-rotate",
                                      "event:hub-info", "event:allocate", "event:device-keygen", "pubkey",
                                      "event:publish-key", "event:apply-config", "event:verify",
                                      "event:register", "complete"}));
  EXPECT_EQ(reqs[0]["json"], (Json{{"pair_code", kPair}, {"router_ip", "127.0.0.1"}}));
  EXPECT_EQ(logged_header(reqs[0], "Authorization").value_or(""), "");
  const Json session = session_of(reqs);
  ASSERT_TRUE(session.is_object());
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(logged_header(reqs[i], "Authorization"), "Bearer " + session["token"].get<std::string>());
    EXPECT_EQ(reqs[i]["path"].get<std::string>().rfind(
                  "/provisioning/sessions/" + session["session_id"].get<std::string>() + "/", 0),
              0u);
  }
  EXPECT_EQ(session["pubkey"], key);
  EXPECT_EQ(completion_of(reqs), (Json{{"ok", true}}));

  const auto st = ombrix::state_copy();
  EXPECT_EQ(st.phase, "done");
  EXPECT_EQ(st.status, "device provisioned - session completed");
  EXPECT_EQ(st.error, "");
  const Json want = happy_events("7.19.2", key);
  size_t ladder_i = 0;
  for (const auto& ev : want) {
    if (ev[0] == "pw-rotate") continue;
    EXPECT_EQ(st.steps[ladder_i].state, "pass") << ev[0];
    EXPECT_EQ(st.steps[ladder_i].detail, ev[2]) << ev[0];
    ++ladder_i;
  }
}

TEST_F(Provisioning, HappyRunOverTheApiAgainstAFreshMap) {
  FakeRouterOS fake("map");
  fake.set_credentials("admin", kOperatorPw);
  run_on(fake);

  const Json reqs = sim().requests();
  const Json wg = fake.find_row("/interface/wireguard", "name", "wg-hub");
  ASSERT_TRUE(wg.is_object());
  const std::string key = wg["public-key"];
  // The key published is the one the unit generated, read back from it.
  EXPECT_EQ(events_of(reqs), happy_events("7.19.2 (stable)", key));
  const Json session = session_of(reqs);
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session["pubkey"], key);
  const std::string psk = session["preshared_key"];
  EXPECT_EQ(completion_of(reqs), (Json{{"ok", true}}));
  EXPECT_EQ(ombrix::state_copy().phase, "done");
  EXPECT_EQ(ladder(), "ppppppppp");

  // Every change the unit received, with its properties in order.
  const std::string mgmt =
      "/ip/firewall/filter/add chain=input action=accept protocol=tcp src-address=10.200.0.0/16 "
      "in-interface=wg-hub "
      "comment=ombrix tunnel mgmt dst-port=";
  EXPECT_EQ(writes_of(fake),
            (std::vector<std::string>{
                "/user/set .id=*1 password=" + std::string(kNewAdminPw),
                "/interface/wireguard/add name=wg-hub mtu=1350 comment=tunnel out to hub listen-port=13231",
                "/system/identity/set name=edge-lab-7",
                "/interface/wireguard/peers/add interface=wg-hub name=hub public-key=" +
                    session["intent"]["hub"]["public_key"].get<std::string>() +
                    " endpoint-address=203.0.113.10 endpoint-port=51820 "
                    "allowed-address=10.200.0.0/16,100.64.0.0/10 "
                    "persistent-keepalive=25s preshared-key=" +
                    psk,
                "/ip/address/add address=10.255.0.42/32 interface=wg-hub",
                "/ip/route/add dst-address=10.200.0.0/16 gateway=wg-hub comment=ombrix tunnel routes",
                "/ip/route/add dst-address=100.64.0.0/10 gateway=wg-hub comment=ombrix tunnel routes",
                "/ip/address/add address=192.168.42.1/24 interface=bridge comment=ombrix lan",
                "/ip/pool/add name=ombrix-lan-pool ranges=192.168.42.100-192.168.42.200",
                "/ip/dhcp-server/network/add address=192.168.42.0/24 gateway=192.168.42.1 dns-server=8.8.8.8 "
                "comment=ombrix lan",
                // The factory server on the bridge is taken over, not joined.
                "/ip/dhcp-server/set .id=*1 name=ombrix-lan address-pool=ombrix-lan-pool disabled=no",
                "/user/add name=readmon group=read password=" + std::string(kMonitorPw) +
                    " comment=ombrix lease poller",
                mgmt + "8291 place-before=*5",
                mgmt + "8728 place-before=*5",
                mgmt + "22 place-before=*5",
                "/ip/firewall/nat/add chain=dstnat dst-address=10.200.42.0/24 action=netmap "
                "to-addresses=192.168.42.0/24 comment=ombrix netmap in site-42",
                "/ip/firewall/nat/add chain=srcnat src-address=192.168.42.0/24 action=netmap "
                "to-addresses=10.200.42.0/24 comment=ombrix netmap out site-42",
            }));

  // The management rules sit directly ahead of the default drop rule.
  std::vector<std::string> input;
  for (const auto& r : fake.table("/ip/firewall/filter"))
    if (r.value("chain", "") == "input") input.push_back(r.value("dst-port", r.value(".id", "")));
  EXPECT_EQ(input, (std::vector<std::string>{"*1", "*2", "*3", "*4", "8291", "8728", "22", "*5"}));
}

TEST_F(Provisioning, EachEventReachesThePortalBeforeTheLadderMoves) {
  // No claim here: the key publication is answered by script.
  sim().configure({{"routes", {{"pubkey", {{"status", 200}, {"body", "{}"}}}}}});
  auto ros = std::make_shared<ombrix::SimRouter>();
  std::vector<std::string> seen;
  ombrix::ProvisionRun run(whole_intent(), "tok", ros,
                           [&](const std::string& step, bool ok, const Json& detail) {
                             const Json ev = events_of(sim().requests());
                             ASSERT_FALSE(ev.empty());
                             EXPECT_EQ(ev.back(), Json::array({step, ok, detail}));
                             // The copy must outlive the step record read from it.
                             ombrix::AgentState copy = ombrix::state_copy();
                             if (auto* rec = copy.step(step)) {
                               EXPECT_NE(rec->state, ok ? "pass" : "fail") << step;
                             }
                             seen.push_back(step);
                             ombrix::on_step(step, ok, detail);
                           });
  ombrix::_step("connect", "active");
  ASSERT_TRUE(run.run());
  EXPECT_EQ(seen.size(), 9u);
}

TEST_F(Provisioning, ExistingTunnelInterfaceKeepsItsKey) {
  FakeRouterOS fake("map");
  fake.set_credentials("admin", kOperatorPw);
  const std::string own = "T3dua2V5LW9mLWFuLWVhcmxpZXItcnVuLTAwMDAwMDA=";
  fake.add_row("/interface/wireguard", {{"name", "wg-hub"}, {"public-key", own}, {"mtu", "1350"}});
  run_on(fake);
  const Json ev = events_of(sim().requests());
  ASSERT_GT(ev.size(), 5u);
  EXPECT_EQ(ev[5], Json::array({"device-keygen", true, "pubkey " + own.substr(0, 16) + kEllipsis}));
  EXPECT_EQ(session_of(sim().requests())["pubkey"], own);
  EXPECT_EQ(fake.table("/interface/wireguard").size(), 1u);
  EXPECT_EQ(ombrix::state_copy().phase, "done");
}

// ---- the configuration --------------------------------------------------------

TEST_F(Provisioning, ApplyConfigTwiceWritesOnlyIdentityAndPresharedKey) {
  struct Case {
    const char* name;
    std::string psk;
    std::vector<std::string> second_writes;
  };
  const std::vector<Case> cases = {
      {"with a pre-shared key",
       "UFNLLW9uZS0wMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDA=",
       {"/system/identity/set name=edge-lab-7",
        "/interface/wireguard/peers/set .id=*1 preshared-key=UFNLLW9uZS0wMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDA="}},
      {"without one", "", {"/system/identity/set name=edge-lab-7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouterOS fake("map");
    fake.set_credentials("admin", kOperatorPw);
    auto ros = ombrix::connect_router(fake.address(), "admin", kOperatorPw, false);
    Json events = Json::array();
    ombrix::ProvisionRun run(whole_intent(), "tok", ros, [&](const std::string& s, bool ok, const Json& d) {
      events.push_back(Json::array({s, ok, d}));
    });
    run.psk = c.psk;
    ASSERT_TRUE(run._apply_config());
    const Json first = config_tables(fake);
    fake.clear_record();
    ASSERT_TRUE(run._apply_config());
    EXPECT_EQ(writes_of(fake), c.second_writes);
    EXPECT_EQ(config_tables(fake), first);
    EXPECT_EQ(events, Json::array());
  }
}

TEST_F(Provisioning, ApplyConfigOnSeededRouters) {
  // Each case seeds a simulated router, runs the configuration once and looks
  // at what the tables hold afterwards.
  using Tables = std::map<std::string, ombrix::Rows>;
  // The filter list as management ports and other rules' ids, in list order.
  auto filter_order = [](const Tables& t) {
    std::vector<std::string> out;
    for (const auto& r : t.at("/ip firewall filter"))
      out.push_back(r.contains("dst-port") ? r["dst-port"].get<std::string>() : r[".id"].get<std::string>());
    return out;
  };
  const Json drop_rules =
      Json::array({{{".id", "*1"}, {"chain", "input"}, {"comment", "defconf: accept ICMP"}},
                   {{".id", "*2"}, {"chain", "input"}, {"comment", "defconf: drop all not coming from LAN"}},
                   {{".id", "*3"}, {"chain", "forward"}, {"comment", "defconf: drop invalid"}}});
  struct Case {
    const char* name;
    Json alloc_patch;
    std::string psk;
    std::function<void(Tables&)> seed;
    bool result;
    std::function<void(const Tables&)> check;
  };
  const std::vector<Case> cases = {
      {"empty device name gives the fallback identity",
       {{"device_name", ""}},
       "",
       [](Tables&) {},
       true,
       [](const Tables& t) { EXPECT_EQ(t.at("/system identity")[0]["name"], "Ombrix-Edge"); }},
      {"no drop rule: management rules appended in port order", Json::object(), "",
       [](Tables& t) { t["/ip firewall filter"] = {}; }, true,
       [&](const Tables& t) {
         EXPECT_EQ(filter_order(t), (std::vector<std::string>{"8291", "8728", "22"}));
       }},
      {"drop rule: management rules directly ahead of it", Json::object(), "",
       [&](Tables& t) { t["/ip firewall filter"] = drop_rules.get<ombrix::Rows>(); }, true,
       [&](const Tables& t) {
         EXPECT_EQ(filter_order(t), (std::vector<std::string>{"*1", "8291", "8728", "22", "*2", "*3"}));
       }},
      {"management rules after the drop rule are moved ahead of it", Json::object(), "",
       [&](Tables& t) {
         t["/ip firewall filter"] = drop_rules.get<ombrix::Rows>();
         for (const char* port : {"8291", "8728", "22"})
           t["/ip firewall filter"].push_back(Json{{".id", std::string("*1") + port},
                                                   {"chain", "input"},
                                                   {"comment", "ombrix tunnel mgmt"},
                                                   {"dst-port", port}});
       },
       true,
       [&](const Tables& t) {
         EXPECT_EQ(filter_order(t), (std::vector<std::string>{"*1", "8291", "8728", "22", "*2", "*3"}));
       }},
      {"a management rule for one port: only the missing ports are added", Json::object(), "",
       [&](Tables& t) {
         t["/ip firewall filter"] = drop_rules.get<ombrix::Rows>();
         t["/ip firewall filter"].insert(
             t["/ip firewall filter"].begin() + 1,
             Json{{".id", "*4"}, {"comment", "ombrix tunnel mgmt"}, {"dst-port", "8291"}});
       },
       true,
       [&](const Tables& t) {
         EXPECT_EQ(filter_order(t), (std::vector<std::string>{"*1", "8291", "8728", "22", "*2", "*3"}));
       }},
      {"a route to 10.200.0.0/16 elsewhere is kept; only the other is added", Json::object(), "",
       [](Tables& t) {
         t["/ip route"] = {Json{{".id", "*1"}, {"dst-address", "10.200.0.0/16"}, {"gateway", "ether1"}}};
       },
       true,
       [](const Tables& t) {
         const auto& r = t.at("/ip route");
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0]["gateway"], "ether1");
         EXPECT_EQ(r[1]["dst-address"], "100.64.0.0/10");
         EXPECT_EQ(r[1]["gateway"], "wg-hub");
       }},
      {"no monitor password: no monitoring user, still configured",
       {{"monitor_password", nullptr}},
       "",
       [](Tables&) {},
       true,
       [](const Tables& t) {
         for (const auto& u : t.at("/user")) EXPECT_NE(u["name"], "readmon");
         EXPECT_EQ(t.at("/ip firewall nat").size(), 3u);  // the masquerade rule and the NETMAP pair
       }},
      {"an existing readmon user is left as it is", Json::object(), "",
       [](Tables& t) {
         t["/user"].push_back(Json{{".id", "*2"}, {"name", "readmon"}, {"password", "old"}});
       },
       true,
       [](const Tables& t) {
         ASSERT_EQ(t.at("/user").size(), 2u);
         EXPECT_EQ(t.at("/user")[1]["password"], "old");
       }},
      {"a hub peer left from another hub is corrected in place, with the new pre-shared key", Json::object(),
       "bmV3LXBzaw==",
       [](Tables& t) {
         t["/interface wireguard peers"] = {Json{{".id", "*1"},
                                                 {"interface", "wg-hub"},
                                                 {"name", "hub"},
                                                 {"public-key", "OLDKEY"},
                                                 {"endpoint-address", "198.51.100.1"},
                                                 {"endpoint-port", "51820"},
                                                 {"preshared-key", "old"}}};
       },
       true,
       [](const Tables& t) {
         const auto& p = t.at("/interface wireguard peers");
         ASSERT_EQ(p.size(), 1u);
         EXPECT_EQ(p[0][".id"], "*1");
         EXPECT_EQ(p[0]["public-key"], "SFVCLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDAwMDA=");
         EXPECT_EQ(p[0]["endpoint-address"], "203.0.113.10");
         EXPECT_EQ(p[0]["allowed-address"], "10.200.0.0/16,100.64.0.0/10");
         EXPECT_EQ(p[0]["preshared-key"], "bmV3LXBzaw==");
       }},
      {"a NETMAP pair left from an earlier LAN is brought to this one in place", Json::object(), "",
       [](Tables& t) {
         t["/ip firewall nat"].push_back(Json{{".id", "*7"},
                                              {"chain", "dstnat"},
                                              {"dst-address", "10.200.42.0/24"},
                                              {"action", "netmap"},
                                              {"to-addresses", "192.168.188.0/24"},
                                              {"comment", "ombrix netmap in site-42"}});
         t["/ip firewall nat"].push_back(Json{{".id", "*8"},
                                              {"chain", "srcnat"},
                                              {"src-address", "192.168.188.0/24"},
                                              {"action", "netmap"},
                                              {"to-addresses", "10.200.42.0/24"},
                                              {"comment", "ombrix netmap out site-42"}});
       },
       true,
       [](const Tables& t) {
         const auto& nat = t.at("/ip firewall nat");
         ASSERT_EQ(nat.size(), 3u);
         EXPECT_EQ(nat[1][".id"], "*7");
         EXPECT_EQ(nat[1]["to-addresses"], "192.168.42.0/24");
         EXPECT_EQ(nat[2]["src-address"], "192.168.42.0/24");
       }},
      {"a /23 LAN gets the network's first host with /23, on the factory bridge",
       {{"lan_subnet", "10.1.2.0/23"}},
       "",
       [](Tables&) {},
       true,
       [](const Tables& t) {
         bool found = false;
         for (const auto& a : t.at("/ip address"))
           found = found || (a["address"] == "10.1.2.1/23" && a["interface"] == "bridge" &&
                             a["comment"] == "ombrix lan");
         EXPECT_TRUE(found);
         EXPECT_EQ(t.at("/ip firewall nat")[1]["to-addresses"], "10.1.2.0/23");
         ASSERT_EQ(t.at("/ip dhcp-server").size(), 1u);
         EXPECT_EQ(t.at("/ip dhcp-server")[0]["name"], "ombrix-lan");
       }},
      {"a LAN given with host bits maps its network",
       {{"lan_subnet", "10.1.2.7/24"}},
       "",
       [](Tables&) {},
       true,
       [](const Tables& t) {
         EXPECT_EQ(t.at("/ip firewall nat")[1]["to-addresses"], "10.1.2.0/24");
         EXPECT_EQ(t.at("/ip firewall nat")[2]["src-address"], "10.1.2.0/24");
       }},
      {"a LAN text that is no network: OX-202's detail, nothing written",
       {{"lan_subnet", "lan"}},
       "",
       [](Tables&) {},
       false,
       [](const Tables& t) {
         EXPECT_EQ(t.at("/system identity")[0]["name"], "MikroTik");
         EXPECT_TRUE(t.at("/interface wireguard").empty());
         EXPECT_EQ(t.at("/ip address").size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ros = std::make_shared<ombrix::SimRouter>();
    c.seed(ros->tables);
    Json intent = whole_intent();
    intent["alloc"].merge_patch(c.alloc_patch);
    ombrix::ProvisionRun run(intent, "tok", ros, nullptr);
    run.psk = c.psk;
    EXPECT_EQ(run._apply_config(), c.result);
    c.check(ros->tables);
  }
}

TEST_F(Provisioning, MissingOrEmptyLanSubnetFailsBeforeAnythingIsWritten) {
  for (const Json& lan : {Json("<absent>"), Json(""), Json(nullptr)}) {
    SCOPED_TRACE(lan.dump());
    auto ros = std::make_shared<ombrix::SimRouter>();
    const auto before = ros->tables;
    Json intent = whole_intent();
    if (lan == "<absent>")
      intent["alloc"].erase("lan_subnet");
    else
      intent["alloc"]["lan_subnet"] = lan;
    ombrix::ProvisionRun run(intent, "tok", ros, nullptr);
    EXPECT_THROW(run._apply_config(), std::exception);
    EXPECT_EQ(ros->tables, before);
  }
}

// ---- failures -----------------------------------------------------------------

TEST_F(Provisioning, FailureTable) {
  using Setup = std::function<void(FakeRouterOS&)>;
  struct Case {
    const char* name;
    Setup setup;
    Json events;      // [step, ok, detail] as the portal received them
    Json completion;  // body of the completion report, null when none
    std::string phase, status, error;
    bool error_is_prefix;
    std::string ladder;
    bool router_contacted;
  };
  const std::string trap = "failure: refused by test";
  auto ev = [](const char* s, bool ok, Json d) { return Json::array({s, ok, d}); };
  const Json head = Json::array({ev("connect", true, "connected to router"),
                                 ev("firmware", true, "RouterOS 7.19.2 (stable)"),
                                 ev("pw-rotate", true, "admin password rotated")});
  auto upto = [&](int n_after_head, Json tail) {
    // the head, then the passing steps hub-info .. publish-key as far as asked
    Json all = head;
    const Json passing = Json::array(
        {ev("hub-info", true, "hub 203.0.113.10:51820"),
         ev("allocate", true, "site #42 virtual 10.200.42.0/24 tunnel 10.255.0.42"), Json("keygen"),
         ev("publish-key", true, "hub peer written"), ev("apply-config", true, "router configured")});
    for (int i = 0; i < n_after_head; ++i) all.push_back(passing[i]);
    for (const auto& t : tail) all.push_back(t);
    return all;
  };
  const Json reg_fail = ev("register", false, "registration failed");
  const Json done_false = Json{{"ok", false}};
  const char* kStepFailed = "a step failed - detail is shown in the ladder";

  auto script = [&](const Json& routes) {
    return [routes](FakeRouterOS&) { sim().configure({{"routes", routes}}); };
  };
  auto refuse = [&](const std::string& cmd) { return [cmd, trap](FakeRouterOS& f) { f.refuse(cmd, trap); }; };
  // A claim answered by script with `body`; the key publication and the
  // completion are answered by script too, as no session stands behind it.
  auto claim_body = [](Json body) {
    return [body](FakeRouterOS&) {
      sim().configure(
          {{"routes",
            {{"claim", {{"status", 200}, {"body", ombrix::dumps(body)}}},
             {"pubkey", {{"status", 200}, {"body", ombrix::dumps(Json{{"preshared_key", kFixedPsk}})}}},
             {"complete", {{"status", 200}, {"body", "{}"}}}}}});
    };
  };
  Json intent = whole_intent();
  // A claim reply with one member taken out: "token", "intent/hub",
  // "intent/alloc/device_name", ...
  auto without = [&](const std::string& member_path) {
    Json b = {{"token", "tok"}, {"intent", intent}};
    Json::json_pointer ptr("/" + member_path);
    b[ptr.parent_pointer()].erase(ptr.back());
    return b;
  };
  auto with = [&](const std::string& member_path, const Json& value) {
    Json b = {{"token", "tok"}, {"intent", intent}};
    b[Json::json_pointer("/" + member_path)] = value;
    return b;
  };

  const std::vector<Case> cases = {
      {"claim refused with an empty body", script({{"claim", {{"status", 404}, {"body", ""}}}}), Json::array(), nullptr,
       "failed", "claim failed", "claim failed (HTTP 404)", false, ".........", false},
      {"claim refused with a detail", script({{"claim", {{"status", 410}, {"detail", "pair code expired or already used"}}}}),
       Json::array(), nullptr, "failed", "claim failed", "pair code expired or already used", false, ".........", false},
      {"portal unreachable", [](FakeRouterOS&) { ombrix::set_base_url("http://127.0.0.1:1"); }, Json::array(), nullptr,
       "failed", "claim failed", "network error: ", true, ".........", false},
      {"claim reply without token", claim_body(without("token")), Json::array(), nullptr, "failed",
       "claim failed", "claim reply has no token", false, ".........", false},
      {"claim reply without intent", claim_body(without("intent")), Json::array(), nullptr, "failed",
       "claim failed", "claim reply has no intent", false, ".........", false},
      {"claim reply without session id", claim_body(without("intent/session_id")), Json::array(), nullptr,
       "failed", "claim failed", "claim reply has no intent.session_id", false, ".........", false},
      {"claim reply without allocation", claim_body(without("intent/alloc")), Json::array(), nullptr, "failed",
       "claim failed", "claim reply has no intent.alloc", false, ".........", false},
      {"claim reply without device name", claim_body(without("intent/alloc/device_name")), Json::array(), nullptr,
       "failed", "claim failed", "claim reply has no intent.alloc.device_name", false, ".........", false},
      {"router login refused", [](FakeRouterOS& f) { f.set_credentials("admin", "another-password"); },
       Json::array(), nullptr, "failed", "provisioning crashed", "", true, "a........", true},
      {"intent without hub", claim_body(without("intent/hub")),
       Json::array(), nullptr, "failed", "provisioning crashed", "intent has no hub", false, "a........", true},
      // Missing or empty members stop the run before its first write.
      {"hub without port", claim_body(without("intent/hub/listen_port")),
       Json::array({head[0], head[1]}), nullptr, "failed", "provisioning crashed", "hub has no listen_port", false,
       "ppa......", true},
      {"empty tunnel ip", claim_body(with("intent/alloc/tunnel_ip", "")), Json::array({head[0], head[1]}), nullptr,
       "failed", "provisioning crashed", "allocation has no tunnel_ip", false, "ppa......", true},
      {"empty virtual subnet", claim_body(with("intent/alloc/virtual_subnet", "")), Json::array({head[0], head[1]}),
       nullptr, "failed", "provisioning crashed", "allocation has no virtual_subnet", false, "ppa......", true},
      {"empty LAN subnet", claim_body(with("intent/alloc/lan_subnet", "")),
       upto(4, Json::array({ev("apply-config", false, "apply failed: allocation has no lan_subnet"), reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"LAN subnet that is no network",
       claim_body(with("intent/alloc/lan_subnet", "192.168.42.0/33")),
       upto(4, Json::array({ev("apply-config", false,
                               "lan setup failed: lan apply failed: subnet '192.168.42.0/33' is not an IPv4 network "
                               "with a prefix length of 8 to 30"),
                            ev("apply-config", false, "config apply incomplete"), reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"first command refused", refuse("/system/resource/print"),
       Json::array({ev("connect", false, "connection failed: " + trap), reg_fail}), done_false, "failed",
       "provisioning failed", kStepFailed, false, "f.......f", true},
      {"firmware too old",
       [](FakeRouterOS& f) { f.set_table("/system/resource", Json::array({{{"version", "6.49.10"}}})); },
       Json::array({ev("connect", true, "connected to router"),
                    ev("firmware", false, "RouterOS '6.49.10' - need >= 7.19"), reg_fail}),
       done_false, "failed", "provisioning failed", kStepFailed, false, "pf......f", true},
      {"no version at all", [](FakeRouterOS& f) { f.set_table("/system/resource", Json::array()); },
       Json::array({ev("connect", true, "connected to router"), ev("firmware", false, "RouterOS '' - need >= 7.19"),
                    reg_fail}),
       done_false, "failed", "provisioning failed", kStepFailed, false, "pf......f", true},
      {"no admin user",
       [](FakeRouterOS& f) {
         f.set_table("/user", Json::array({{{"name", "ops"}, {"group", "full"}}}));
         f.set_credentials("ops", kOperatorPw);
       },
       Json::array({ev("connect", true, "connected to router"), ev("firmware", true, "RouterOS 7.19.2 (stable)"),
                    ev("pw-rotate", false, "no admin user on router"), reg_fail}),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppa.....f", true},
      {"password change refused", refuse("/user/set"),
       Json::array({ev("connect", true, "connected to router"), ev("firmware", true, "RouterOS 7.19.2 (stable)"),
                    ev("pw-rotate", false, "password rotation failed: " + trap), reg_fail}),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppa.....f", true},
      {"tunnel interface refused", refuse("/interface/wireguard/add"),
       upto(2, Json::array({ev("device-keygen", false, trap), reg_fail})), done_false, "failed",
       "provisioning failed", kStepFailed, false, "ppppf...f", true},
      {"unit reports no public key",
       [](FakeRouterOS& f) {
         f.on("/interface/wireguard/add", [](const testsupport::ApiRequest&) {
           return std::optional<testsupport::ApiAction>(testsupport::ApiAction::done("*9"));
         });
       },
       upto(2, Json::array({ev("device-keygen", false, "router reported no public key for wg-hub"), reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppppf...f", true},
      {"public key refused without detail", script({{"pubkey", {{"status", 409}, {"body", ""}}}}),
       upto(3, Json::array({ev("publish-key", false, 409), reg_fail})), done_false, "failed", "provisioning failed",
       kStepFailed, false, "pppppf..f", true},
      {"public key refused with detail", script({{"pubkey", {{"status", 403}, {"detail", "session closed"}}}}),
       upto(3, Json::array({ev("publish-key", false, "session closed"), reg_fail})), done_false, "failed",
       "provisioning failed", kStepFailed, false, "pppppf..f", true},
      {"LAN set-up refused: two events", refuse("/ip/pool/add"),
       upto(4, Json::array({ev("apply-config", false, "lan setup failed: lan apply failed: " + trap),
                            ev("apply-config", false, "config apply incomplete"), reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"monitoring user refused", refuse("/user/add"),
       upto(4, Json::array({ev("apply-config", false, "readmon creation failed: " + trap),
                            ev("apply-config", false, "config apply incomplete"), reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"management rules refused", refuse("/ip/firewall/filter/add"),
       upto(4, Json::array({ev("apply-config", false, "tunnel mgmt rules failed: " + trap),
                            ev("apply-config", false, "config apply incomplete"), reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"NETMAP refused", refuse("/ip/firewall/nat/add"),
       upto(4, Json::array({ev("apply-config", false, "apply failed: " + trap), reg_fail})), done_false, "failed",
       "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"identity refused", refuse("/system/identity/set"),
       upto(4, Json::array({ev("apply-config", false, "apply failed: " + trap), reg_fail})), done_false, "failed",
       "provisioning failed", kStepFailed, false, "ppppppf.f", true},
      {"tunnel address silently dropped: verify fails",
       [](FakeRouterOS& f) {
         f.on("/ip/address/add", [](const testsupport::ApiRequest& rq) -> std::optional<testsupport::ApiAction> {
           if (rq.attr("address") == "10.255.0.42/32") return testsupport::ApiAction::done("*99");
           return std::nullopt;
         });
       },
       upto(5, Json::array({ev("verify", false,
                               "lan:pass, netmap:pass, wireguard:pass, hub-peer:pass, tunnel-addr:FAIL "
                               "(10.255.0.42 not on wg-hub), mgmt-rules:pass, uplink-wan:pass"),
                            reg_fail})),
       done_false, "failed", "provisioning failed", kStepFailed, false, "pppppppff", true},
      {"router error during verify", [&](FakeRouterOS& f) {
         auto n = std::make_shared<int>(0);
         f.on("/interface/wireguard/peers/print", [n, trap](const testsupport::ApiRequest&) -> std::optional<testsupport::ApiAction> {
           if (++*n == 2) return testsupport::ApiAction::trap(trap);
           return std::nullopt;
         });
       },
       upto(5, Json::array()), nullptr, "failed", "provisioning crashed", trap, false, "pppppppa.", true},
      {"completion refused still ends done", script({{"complete", {{"status", 500}, {"body", ""}}}}),
       upto(5, Json::array({ev("verify", true, kVerifyPass),
                            ev("register", true, "device registered")})),
       Json{{"ok", true}}, "done", "device provisioned - session completed", "", false, "ppppppppp", true},
      {"no admin password: rotation skipped, the admin user untouched",
       claim_body(without("intent/alloc/admin_password")),
       Json::array({ev("connect", true, "connected to router"), ev("firmware", true, "RouterOS 7.19.2 (stable)"),
                    ev("pw-rotate", true, "skipped (already rotated)"), ev("hub-info", true, "hub 203.0.113.10:51820"),
                    ev("allocate", true, "site #42 virtual 10.200.42.0/24 tunnel 10.255.0.42"), Json("keygen"),
                    ev("publish-key", true, "hub peer written"), ev("apply-config", true, "router configured"),
                    ev("verify", true, kVerifyPass),
                    ev("register", true, "device registered")}),
       Json{{"ok", true}}, "done", "device provisioned - session completed", "", false, "ppppppppp", true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FakeRouterOS fake("map");
    fake.set_credentials("admin", kOperatorPw);
    c.setup(fake);
    run_on(fake, kOperatorPw, fake.login_user());
    sim().use_as_portal();
    const Json reqs = sim().requests();

    Json events = events_of(reqs);
    Json want = c.events;
    // The device-keygen pass depends on the unit's random key.
    const Json wg = fake.find_row("/interface/wireguard", "name", "wg-hub");
    for (auto& e : want)
      if (e == "keygen")
        e = ev("device-keygen", true,
               "pubkey " + (wg.is_object() ? wg["public-key"].get<std::string>().substr(0, 16) : "?") +
                   kEllipsis);
    EXPECT_EQ(events, want);
    EXPECT_EQ(completion_of(reqs), c.completion);

    auto st = ombrix::state_copy();
    EXPECT_EQ(st.phase, c.phase);
    EXPECT_EQ(st.status, c.status);
    if (c.error_is_prefix)
      EXPECT_EQ(st.error.rfind(c.error, 0), 0u) << st.error;
    else
      EXPECT_EQ(st.error, c.error);
    if (c.error_is_prefix && c.error.empty()) {
      EXPECT_FALSE(st.error.empty());
    }
    EXPECT_EQ(ladder(), c.ladder);
    // The ladder shows the detail of the last event each step received.
    for (const auto& e : events)
      if (auto* rec = st.step(e[0].get<std::string>())) {
        Json last;
        for (const auto& e2 : events)
          if (e2[0] == e[0]) last = e2[2];
        EXPECT_EQ(rec->detail, last) << e[0];
      }
    EXPECT_EQ(fake.connections() > 0, c.router_contacted);
    // The admin password changes only through the rotation event.
    const bool rotated =
        !events.empty() && events.size() > 2 && events[2] == ev("pw-rotate", true, "admin password rotated");
    EXPECT_EQ(fake.find_row("/user", "name", "admin").contains("password"), rotated);
  }
}

TEST_F(Provisioning, LanFailureLeavesTheLaterItemsUnwritten) {
  FakeRouterOS fake("map");
  fake.set_credentials("admin", kOperatorPw);
  fake.refuse("/ip/dhcp-server/set", "failure: refused by test");
  run_on(fake);
  EXPECT_TRUE(fake.find_row("/user", "name", "readmon").is_null());
  EXPECT_TRUE(fake.find_row("/ip/firewall/filter", "comment", "ombrix tunnel mgmt").is_null());
  EXPECT_TRUE(fake.find_row("/ip/firewall/nat", "comment", "ombrix netmap in site-42").is_null());
  EXPECT_EQ(ombrix::state_copy().steps[6].detail, "config apply incomplete");
}

TEST_F(Provisioning, ANewRunStartsFromAClearLadder) {
  // A failed run leaves an error and failed steps behind.
  FakeRouterOS fake("map");
  fake.set_credentials("admin", kOperatorPw);
  fake.refuse("/system/resource/print", "failure: refused by test");
  run_on(fake);
  ASSERT_EQ(ombrix::state_copy().phase, "failed");
  ASSERT_FALSE(ombrix::state_copy().error.empty());

  fake.clear_scripts();
  sim().configure({{"pair_codes", {kPair}}, {"routes", {{"claim", {{"delay_ms", 400}, {"times", 1}}}}}});
  std::thread t([&] { run_on(fake); });
  // Sampled while the claim is held: the run has reset the ladder by then.
  testsupport::wait_until([] { return ombrix::state_copy().phase == "claiming"; }, 5, 5);
  const auto mid = ombrix::state_copy();
  t.join();
  EXPECT_EQ(mid.phase, "claiming");
  EXPECT_EQ(mid.status, "claiming session from the portal...");
  EXPECT_EQ(mid.error, "");
  for (const auto& s : mid.steps) EXPECT_EQ(s.state, "pending");
  EXPECT_EQ(ombrix::state_copy().phase, "done");
}

// ---- the operator's password --------------------------------------------------

TEST_F(Provisioning, OperatorPasswordReachesOnlyTheRouter) {
  struct Case {
    const char* name;
    std::string router_pw;  // what the unit accepts
    std::string phase;
  };
  const std::vector<Case> cases = {{"accepted", kOperatorPw, "done"},
                                   {"refused", "another-password", "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FakeRouterOS fake("map");
    fake.set_credentials("admin", c.router_pw);
    run_on(fake);
    EXPECT_EQ(ombrix::state_copy().phase, c.phase);

    bool sent_to_router = false;
    for (const auto& rq : fake.requests())
      sent_to_router = sent_to_router || (rq.command == "/login" && rq.attr("password") == kOperatorPw);
    EXPECT_TRUE(sent_to_router);

    const Json reqs = sim().requests();
    EXPECT_GT(reqs.size(), 0u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r["body"].get<std::string>().find(kOperatorPw), std::string::npos) << r["path"];
      EXPECT_EQ(r["path"].get<std::string>().find(kOperatorPw), std::string::npos);
      EXPECT_EQ(r["headers"].dump().find(kOperatorPw), std::string::npos) << r["path"];
    }
    EXPECT_EQ(ombrix::state_json().find(kOperatorPw), std::string::npos);
  }
}

// ---- factory boards and reruns -------------------------------------------------

TEST_F(Provisioning, FullRunOnEachFactoryBoardLeavesWhatAUnitHolds) {
  for (const char* board : {"map", "knot"}) {
    SCOPED_TRACE(board);
    SetUp();
    FakeRouterOS fake(board);
    fake.set_credentials("admin", kOperatorPw);
    run_on(fake);
    EXPECT_EQ(ombrix::state_copy().phase, "done") << ombrix::state_copy().error;
    EXPECT_EQ(fake.anomalies(), std::vector<std::string>{});
    // One server on the bridge, ours, serving the site LAN; the factory
    // address stays beside the site's.
    int on_bridge = 0;
    for (const auto& r : fake.table("/ip/dhcp-server")) on_bridge += r.value("interface", "") == "bridge";
    EXPECT_EQ(on_bridge, 1);
    EXPECT_EQ(fake.find_row("/ip/dhcp-server", "name", "ombrix-lan").value("interface", ""), "bridge");
    EXPECT_EQ(fake.find_row("/ip/address", "comment", "ombrix lan").value("address", ""), "192.168.42.1/24");
    EXPECT_TRUE(fake.find_row("/ip/address", "address", "192.168.88.1/24").is_object());
    EXPECT_EQ(fake.find_row("/ip/firewall/nat", "comment", "defconf: masquerade").value("action", ""),
              "masquerade");
  }
}

TEST_F(Provisioning, RerunAfterAFailurePastTheRotationLogsInWithTheRotatedPassword) {
  FakeRouterOS fake("map");
  // The operator types the password they know; the unit now has the rotated one.
  fail_past_rotation(fake);
  if (HasFatalFailure()) return;
  run_on(fake);
  EXPECT_EQ(ombrix::state_copy().phase, "done") << ombrix::state_copy().error;
  EXPECT_EQ(logins_of(fake), (std::vector<std::string>{kOperatorPw, kNewAdminPw}));
  EXPECT_EQ(fake.anomalies(), std::vector<std::string>{});
  // Neither password went to the portal.
  for (const auto& r : sim().requests())
    for (const char* pw : {kOperatorPw, kNewAdminPw}) {
      EXPECT_EQ(r["body"].get<std::string>().find(pw), std::string::npos) << r["path"];
      EXPECT_EQ(r["headers"].dump().find(pw), std::string::npos) << r["path"];
    }

  // The unit refuses every password: the connect step fails and says why, and
  // the portal hears of it and of the run's end. Without an admin password in
  // the allocation the one this agent set is still tried.
  SetUp();
  sim().configure({{"intent", Json{{"alloc", {{"admin_password", nullptr}}}}}});
  fake.set_credentials("admin", "changed-by-someone");
  fake.clear_record();
  run_on(fake);
  auto st = ombrix::state_copy();
  EXPECT_EQ(st.phase, "failed");
  EXPECT_EQ(st.status, "provisioning failed");
  EXPECT_EQ(ladder(), "f.......f");
  const std::string detail = st.step("connect")->detail.get<std::string>();
  EXPECT_EQ(detail.rfind("connection failed: login failed", 0), 0u) << detail;
  EXPECT_NE(detail.find("changed by an earlier run"), std::string::npos) << detail;
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"/login", "/login"}));
  const Json reqs = sim().requests();
  EXPECT_EQ(request_kinds(reqs),
            (std::vector<std::string>{"claim", "event:connect", "event:register", "complete"}));
  EXPECT_EQ(events_of(reqs)[0], Json::array({"connect", false, detail}));
  EXPECT_EQ(completion_of(reqs), (Json{{"ok", false}}));
  for (const auto& r : reqs) EXPECT_EQ(r["body"].get<std::string>().find(kNewAdminPw), std::string::npos);

  // With nothing but the operator's password to try, a refusal is the
  // connection's failure, as it always was.
  FakeRouterOS stranger("map");
  stranger.set_credentials("admin", "not-the-operators");
  SetUp();
  sim().configure({{"intent", Json{{"alloc", {{"admin_password", nullptr}}}}}});
  run_on(stranger);
  EXPECT_EQ(ombrix::state_copy().status, "provisioning crashed");
  EXPECT_EQ(stranger.commands(), std::vector<std::string>{"/login"});
}

// Each session brings its own admin password, so the one a stopped run left on
// the unit is known only to the agent that set it.
TEST_F(Provisioning, RerunWithANewSessionLogsInWithThePasswordAnEarlierRunSet) {
  const char* const kSecondAdminPw = "S3cond-Adm1n-Pw";
  FakeRouterOS fake("map");
  fail_past_rotation(fake);
  if (HasFatalFailure()) return;
  sim().configure({{"intent", Json{{"alloc", {{"admin_password", kSecondAdminPw}}}}}});
  run_on(fake);
  EXPECT_EQ(ombrix::state_copy().phase, "done") << ombrix::state_copy().error;
  EXPECT_EQ(logins_of(fake), (std::vector<std::string>{kOperatorPw, kNewAdminPw}));
  EXPECT_EQ(fake.find_row("/user", "name", "admin").value("password", ""), kSecondAdminPw);
  // Kept in this process only: never in STATE, never sent to the portal.
  EXPECT_EQ(ombrix::state_json().find(kNewAdminPw), std::string::npos);
  for (const auto& r : sim().requests()) {
    EXPECT_EQ(r["body"].get<std::string>().find(kNewAdminPw), std::string::npos) << r["path"];
    EXPECT_EQ(r["headers"].dump().find(kNewAdminPw), std::string::npos) << r["path"];
  }
}

// A portal reply nested 100,000 deep: refused when read, never walked.
TEST_F(Provisioning, ClaimReplyNestedPastAnyUseIsRefused) {
  const std::string deep = R"({"detail": )" + std::string(100000, '[') + "1" + std::string(100000, ']') + "}";
  sim().configure({{"routes", {{"claim", {{"status", 404}, {"body", deep}}}}}});
  ombrix::run_provisioning(kPair, "127.0.0.1", "", kOperatorPw, true);
  auto st = ombrix::state_copy();
  EXPECT_EQ(st.status, "claim failed");
  EXPECT_EQ(st.error, "claim failed (HTTP 404)");

  sim().configure({{"routes", {{"claim", {{"status", 200}, {"body", deep}}}}}});
  ombrix::run_provisioning(kPair, "127.0.0.1", "", kOperatorPw, true);
  st = ombrix::state_copy();
  EXPECT_EQ(st.status, "claim failed");
  EXPECT_EQ(st.error.rfind("network error: ", 0), 0u) << st.error;
  EXPECT_NE(st.error.find("nests deeper than 32 levels"), std::string::npos) << st.error;
}

// ---- the end state -------------------------------------------------------------

// The operator applied the window's LAN in step 1; the allocation names
// another: the run ends with the unit's LAN on the allocation's subnet and
// the NETMAP onto that network, and says it moved the earlier LAN.
TEST_F(Provisioning, AnEarlierLanIsMovedToTheAllocationsSubnet) {
  for (const char* board : {"map", "knot"}) {
    SCOPED_TRACE(board);
    SetUp();
    sim().configure({{"intent", Json{{"alloc", {{"lan_subnet", "10.20.30.0/24"}}}}}});
    FakeRouterOS fake(board);
    fake.set_credentials("admin", kOperatorPw);
    {
      auto ros = ombrix::connect_router(fake.address(), "admin", kOperatorPw, false);
      ASSERT_EQ(ombrix::apply_lan(*ros, "192.168.188.1/24").value("ok", false), true);
    }
    run_on(fake);
    EXPECT_EQ(ombrix::state_copy().phase, "done") << ombrix::state_copy().error;
    const Json ev = events_of(sim().requests());
    ASSERT_GE(ev.size(), 9u);
    EXPECT_EQ(ev[7],
              Json::array({"apply-config", true,
                           "router configured - LAN 10.20.30.1/24 on bridge replaces 192.168.188.1/24"}));
    EXPECT_EQ(ev[8], Json::array({"verify", true, kVerifyPass}));
    const Json lan = fake.find_row("/ip/address", "comment", "ombrix lan");
    EXPECT_EQ(lan.value("address", ""), "10.20.30.1/24");
    EXPECT_TRUE(fake.find_row("/ip/address", "address", "192.168.188.1/24").is_null());
    EXPECT_TRUE(fake.find_row("/ip/address", "address", "192.168.88.1/24").is_object());
    EXPECT_EQ(
        fake.find_row("/ip/firewall/nat", "comment", "ombrix netmap in site-42").value("to-addresses", ""),
        "10.20.30.0/24");
    EXPECT_EQ(
        fake.find_row("/ip/firewall/nat", "comment", "ombrix netmap out site-42").value("src-address", ""),
        "10.20.30.0/24");
    EXPECT_EQ(fake.find_row("/ip/dhcp-server/network", "address", "10.20.30.0/24").value("gateway", ""),
              "10.20.30.1");
    EXPECT_TRUE(fake.find_row("/ip/dhcp-server/network", "address", "192.168.188.0/24").is_null());
    EXPECT_EQ(fake.anomalies(), std::vector<std::string>{});
  }
}

// Management rules of an earlier run that stand after the drop rule admit
// nothing: the run moves them ahead of it on the unit and verify passes.
TEST_F(Provisioning, ManagementRulesAfterTheDropRuleAreMovedAheadOfIt) {
  for (const char* board : {"map", "knot"}) {
    SCOPED_TRACE(board);
    SetUp();
    FakeRouterOS fake(board);
    fake.set_credentials("admin", kOperatorPw);
    for (const char* port : {"8291", "8728", "22"})
      fake.add_row("/ip/firewall/filter", {{"chain", "input"},
                                           {"action", "accept"},
                                           {"protocol", "tcp"},
                                           {"src-address", "10.200.0.0/16"},
                                           {"in-interface", "wg-hub"},
                                           {"comment", "ombrix tunnel mgmt"},
                                           {"dst-port", port}});
    run_on(fake);
    EXPECT_EQ(ombrix::state_copy().phase, "done") << ombrix::state_copy().error;
    std::vector<std::string> input;
    for (const auto& r : fake.table("/ip/firewall/filter"))
      if (r.value("chain", "") == "input")
        input.push_back(r.contains("dst-port") ? r.value("dst-port", "")
                                               : r.value("comment", "").substr(0, 30));
    const auto drop = std::find(input.begin(), input.end(), "defconf: drop all not coming f");
    ASSERT_NE(drop, input.end());
    ASSERT_GE(drop - input.begin(), 3);
    EXPECT_EQ(std::vector<std::string>(drop - 3, drop), (std::vector<std::string>{"8291", "8728", "22"}));
  }
}

// A unit whose end state is not what the run wrote fails verify with the
// item named, and the run is never "registered". The unit here keeps an old
// value where a real one might (a write it answered but did not apply), or
// holds what the configuration does not rewrite.
TEST_F(Provisioning, VerifyNamesWhatTheUnitDoesNotHold) {
  sim().configure({{"routes", {{"pubkey", {{"status", 200}, {"body", "{}"}}}}}});
  auto swallow = [](FakeRouterOS& f, const char* cmd) {
    f.on(cmd, [](const testsupport::ApiRequest&) { return std::optional(testsupport::ApiAction::done()); });
  };
  struct Case {
    const char* name;
    std::function<void(FakeRouterOS&, const std::string& board)> seed;
    std::string failing;  // a piece of the verify detail
  };
  const std::vector<Case> cases = {
      {"the NETMAP pair still maps an earlier LAN",
       [&](FakeRouterOS& f, const std::string&) {
         f.add_row("/ip/firewall/nat", {{"chain", "dstnat"},
                                        {"dst-address", "10.200.42.0/24"},
                                        {"action", "netmap"},
                                        {"to-addresses", "192.168.188.0/24"},
                                        {"comment", "ombrix netmap in site-42"}});
         swallow(f, "/ip/firewall/nat/set");
       },
       "netmap:FAIL (10.200.42.0/24 not mapped to 192.168.42.0/24)"},
      {"the hub peer keeps another key",
       [&](FakeRouterOS& f, const std::string&) {
         f.add_row("/interface/wireguard", {{"name", "wg-hub"},
                                            {"mtu", "1350"},
                                            {"public-key", "T3dua2V5LW9mLWFuLWVhcmxpZXItcnVuLTAwMDAwMDA="}});
         f.add_row("/interface/wireguard/peers",
                   {{"interface", "wg-hub"},
                    {"name", "hub"},
                    {"public-key", "T0xELWh1Yi1rZXktMDAwMDAwMDAwMDAwMDAwMDAwMDA="},
                    {"endpoint-address", "203.0.113.10"},
                    {"endpoint-port", "51820"},
                    {"allowed-address", "10.200.0.0/16,100.64.0.0/10"}});
         swallow(f, "/interface/wireguard/peers/set");
       },
       "hub-peer:FAIL (other public key)"},
      {"the management rules stand after the drop rule, which the unit does not let them leave",
       [&](FakeRouterOS& f, const std::string&) {
         swallow(f, "/ip/firewall/filter/move");
         for (const char* port : {"8291", "8728", "22"})
           f.add_row("/ip/firewall/filter", {{"chain", "input"},
                                             {"action", "accept"},
                                             {"protocol", "tcp"},
                                             {"src-address", "10.200.0.0/16"},
                                             {"in-interface", "wg-hub"},
                                             {"comment", "ombrix tunnel mgmt"},
                                             {"dst-port", port}});
       },
       "mgmt-rules:FAIL (rule for 8291 after the drop rule)"},
      {"the uplink is not in the WAN list",
       [](FakeRouterOS& f, const std::string& board) {
         Json members = Json::array();
         for (const auto& m : f.table("/interface/list/member"))
           if (m.value("list", "") != "WAN") members.push_back(m);
         f.set_table("/interface/list/member", members);
         if (board == "map") f.set_table("/ip/dhcp-client", Json::array());  // the uplink is PPPoE
         if (board == "map")
           f.add_row("/interface/pppoe-client",
                     {{"name", "pppoe-out1"}, {"interface", "ether1"}, {"user", "isp"}});
       },
       " not in the WAN list)"},
  };
  for (const char* board : {"map", "knot"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(board) + ": " + c.name);
      FakeRouterOS fake(board);
      c.seed(fake, board);
      auto ros = ombrix::connect_router(fake.address(), "admin", "", false);
      Json events = Json::array();
      std::string verify;
      ombrix::ProvisionRun run(whole_intent(), "tok", ros, [&](const std::string& s, bool ok, const Json& d) {
        events.push_back(Json::array({s, ok, d}));
        if (s == "verify") verify = ombrix::text_of(d);
      });
      EXPECT_FALSE(run.run());
      EXPECT_NE(verify.find(c.failing), std::string::npos) << events.dump();
    }
}

// ---- interruption -------------------------------------------------------------

TEST_F(Provisioning, DroppedAtEveryCommandThenCompletedByTheNextRun) {
  // A fixed pre-shared key, so the peer of every unit is alike.
  auto portal = [] {
    sim().configure(
        {{"pair_codes", {kPair}},
         {"routes",
          {{"pubkey", {{"status", 200}, {"body", ombrix::dumps(Json{{"preshared_key", kFixedPsk}})}}}}}});
  };
  portal();
  FakeRouterOS ref("map");
  ref.set_credentials("admin", kOperatorPw);
  run_on(ref);
  ASSERT_EQ(ombrix::state_copy().phase, "done");
  const Json want = config_tables(ref);
  const std::vector<std::string> cmds = ref.commands();
  ASSERT_GT(cmds.size(), 30u);

  for (size_t k = 0; k < cmds.size(); ++k) {
    int occurrence = 0;
    for (size_t i = 0; i <= k; ++i) occurrence += cmds[i] == cmds[k];
    SCOPED_TRACE("dropped at command " + std::to_string(k + 1) + " " + cmds[k] + " #" +
                 std::to_string(occurrence));
    FakeRouterOS fake("map");
    fake.set_credentials("admin", kOperatorPw);
    fake.drop_at(cmds[k], occurrence);
    portal();
    run_on(fake);
    const auto st = ombrix::state_copy();
    EXPECT_EQ(st.phase, "failed");
    EXPECT_FALSE(st.busy_phase());

    fake.clear_scripts();
    portal();
    run_on(fake);
    EXPECT_EQ(ombrix::state_copy().phase, "done") << ombrix::state_copy().error;
    EXPECT_EQ(config_tables(fake), want);
  }
}

}  // namespace

// POST /mac-connect on the real agent over real HTTP: the MAC bootstrap over
// the cable, then the API connection to the address it found. The agent runs
// inside a private network namespace; the unit's namespace holds its
// MAC-Telnet service with a RouterOS console and its RouterOS API at the
// unit's own address on that cable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "agentlib/faults.h"
#include "core/json_text.h"
#include "support/fake_mactelnet.h"
#include "support/fake_mndp.h"
#include "support/fake_routeros.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/routeros_console.h"

using namespace testsupport;
using ombrix::Json;

namespace {

const char* PORTAL = "http://127.0.0.1:9";

class MacConnectEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    ip_ = ip_tool();
    if (ip_.empty()) GTEST_SKIP() << "no ip tool";
    notebook_ = std::make_unique<Netns>("mcnb");
    unit_ns_ = std::make_unique<Netns>("mcunit");
    link_veth(*notebook_, "eth0", "10.79.1.1/24", *unit_ns_, "ether1", "10.79.1.2/24");
    notebook_->ip("route add default dev eth0");
    unit_ns_->ip("route add default dev ether1");

    ConsoleUnit cu;
    cu.ether1_lease = "10.79.1.2/24";
    console_ = std::make_unique<RouterOsConsole>(cu);
    FakeUnitOptions opts;
    opts.mac = unit_ns_->mac_of("ether1");
    console_->attach(opts);
    unit_ = std::make_unique<FakeMacTelnetUnit>(std::move(opts));
    unit_->start(*unit_ns_);

    agent_ = start_agent({"--portal", PORTAL}, port_, {ip_, "netns", "exec", notebook_->name()});
    ASSERT_GT(port_, 0) << agent_.out() << agent_.err();
  }
  void TearDown() override {
    agent_.kill_now();
    api_.reset();
    unit_.reset();
    unit_ns_.reset();
    notebook_.reset();
  }

  HttpReply post(const std::string& body) {
    return run_in(*notebook_, [&] { return http(port_, "POST", "/mac-connect", body, {}, 120); });
  }

  std::string ip_;
  std::unique_ptr<Netns> notebook_, unit_ns_;
  std::unique_ptr<RouterOsConsole> console_;
  std::unique_ptr<FakeMacTelnetUnit> unit_;
  std::unique_ptr<FakeRouterOS> api_;
  Child agent_;
  int port_ = 0;
};

TEST_F(MacConnectEndpoint, BootstrapThenConnectToTheAddressFound) {
  // The unit's API answers at its own address on the cable, once the
  // bootstrap has switched it on.
  api_ = run_in(*unit_ns_, [] { return std::make_unique<FakeRouterOS>("map", "10.79.1.2"); });

  const std::string mac = unit_ns_->mac_of("ether1");
  const HttpReply r = post(R"({"mac": ")" + mac + R"("})");  // user and pw from their defaults
  EXPECT_EQ(r.status, 200);
  const Json body = ombrix::loads(r.body);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["connected"], true) << r.body;
  EXPECT_EQ(body["unit"], "map");
  EXPECT_EQ(body["board"], "mAP 2nD");
  EXPECT_EQ(ombrix::dumps(body["bootstrap"]), R"({"ip": "10.79.1.2", "board": "mAP 2nD"})");
  EXPECT_GE(api_->connections(), 1);
  EXPECT_TRUE(console_->state().api_enabled);
}

TEST_F(MacConnectEndpoint, BootstrapFaultComesBackWhole) {
  const std::string mac = unit_ns_->mac_of("ether1");
  const HttpReply r = post(R"({"mac": ")" + mac + R"(", "user": "admin", "pw": "Hunter2x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("Hunter2x"), std::string::npos);
  const Json body = ombrix::loads(r.body);
  ASSERT_TRUE(body.is_object()) << r.body;
  const std::string detail =
      "Authentication failed: wrong username or password \xE2\x80\x94 factory-reset units ship with a BLANK "
      "admin password: clear the password field and retry";
  Json fault = ombrix::ox("OX-105", detail);
  Json whole = fault;
  whole["fault"] = fault;
  EXPECT_EQ(ombrix::dumps(body),
            ombrix::dumps(Json{{"connected", false}, {"fault", whole}, {"error", detail}}));
  EXPECT_TRUE(console_->state().commands.empty());
}

TEST_F(MacConnectEndpoint, TheAddressDiscoveryHeardFindsTheUnitsMacOnTheCable) {
  // A unit announces the MAC of its bridge, not of the port on the cable;
  // only the cable port's MAC answers MAC-Telnet here. The address that
  // discovery heard leads, through the notebook's ARP table, to that one.
  api_ = run_in(*unit_ns_, [] { return std::make_unique<FakeRouterOS>("map", "10.79.1.2"); });
  UnitAnnouncement a;
  a.mac = "02:00:5E:10:20:30";
  a.ipv4 = "10.79.1.2";
  FakeUnitConfig cfg;
  cfg.datagrams.push_back({routeros_719_announcement(a), "10.79.1.2"});
  FakeMndpUnit mndp(*unit_ns_, cfg);
  ASSERT_TRUE(mndp.ready());
  notebook_->ip("neigh replace 10.79.1.2 lladdr " + unit_ns_->mac_of("ether1") + " dev eth0");

  const HttpReply found = run_in(*notebook_, [&] { return http(port_, "GET", "/discover", "", {}, 60); });
  ASSERT_NE(found.body.find("02:00:5E:10:20:30"), std::string::npos) << found.body;

  // Named as an operator might type it.
  const HttpReply r = post(R"({"mac": "02-00-5e-10-20-30"})");
  const Json body = ombrix::loads(r.body);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["connected"], true) << r.body;
  EXPECT_EQ(ombrix::dumps(body["bootstrap"]), R"({"ip": "10.79.1.2", "board": "mAP 2nD"})");
}

}  // namespace

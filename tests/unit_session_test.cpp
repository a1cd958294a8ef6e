// The unit session when the unit goes away under it: a reboot or a pulled
// cable kills the session in _V2, and the agent must say so (conn, status
// snapshot, internet test) and open a fresh session once the unit answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "agentlib/faults.h"
#include "core/config.h"
#include "core/state.h"
#include "core/unit_session.h"
#include "support/fake_routeros.h"
#include "support/wait.h"

using ombrix::Json;
using testsupport::FakeRouterOS;

namespace {

const char* const kPw = "B3nch-Pw";

Json conn() { return ombrix::state_copy().conn; }

class UnitSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens there: the health probe fails at once and stays local.
    ombrix::set_base_url("http://127.0.0.1:1");
    ombrix::_v2_set(Json{{"status_snapshot", nullptr}, {"net_ok", false}});
  }
  // A reopen started by a test may still be dialling when the next test, or
  // the program's exit, comes.
  void TearDown() override { ombrix::wait_for_unit_reopen(); }
};

TEST_F(UnitSession, RebootedUnitIsShownLostThenReopenedWithTheStoredCredentials) {
  std::optional<FakeRouterOS> unit(std::in_place, "map");
  const std::string ip = unit->address();
  unit->set_credentials("admin", kPw);
  ASSERT_EQ(ombrix::v2_connect(ip, "admin", kPw).value("connected", false), true);
  ombrix::v2_refresh_status();
  ASSERT_TRUE(ombrix::state_copy().status_snapshot->contains("unit"));
  const auto first = ombrix::_V2.ros.load();

  // The unit reboots: its API is gone for a while.
  unit.reset();
  ombrix::v2_refresh_status();
  Json c = conn();
  EXPECT_EQ(c["connected"], false);
  EXPECT_EQ(c["ip"], ip);
  EXPECT_EQ(c["fault"]["code"], "OX-101") << c.dump();
  const Json snap = *ombrix::state_copy().status_snapshot;
  EXPECT_EQ(snap.value("unreachable", false), true) << snap.dump();
  EXPECT_FALSE(snap.contains("wan"));

  // The internet test names the dead connection, not the uplink.
  const Json test = ombrix::unit_fetch_test(*ombrix::_V2.ros.load());
  EXPECT_EQ(test["ok"], false);
  EXPECT_EQ(test["fault"]["code"], "OX-101") << test.dump();
  EXPECT_FALSE(ombrix::state_copy().net_ok);

  // While it is away, polls keep it disconnected (attempts to reopen fail).
  ombrix::v2_refresh_status();
  EXPECT_EQ(conn()["connected"], false);

  // Back at the same address: a later poll opens a fresh session with the
  // credentials of the last connection.
  unit.emplace("map", ip);
  unit->set_credentials("admin", kPw);
  EXPECT_TRUE(testsupport::wait_until(
      [] {
        ombrix::v2_refresh_status();
        return conn().value("connected", false);
      },
      15, 100));
  EXPECT_NE(ombrix::_V2.ros.load(), first);
  bool logged_in = false;
  for (const auto& rq : unit->requests())
    logged_in = logged_in || (rq.command == "/login" && rq.attr("password") == kPw);
  EXPECT_TRUE(logged_in);
  ombrix::v2_refresh_status();
  EXPECT_TRUE(ombrix::state_copy().status_snapshot->contains("unit"));
  EXPECT_EQ(ombrix::unit_fetch_test(*ombrix::_V2.ros.load())["ok"], true);
  // The stored password appears nowhere in STATE.
  EXPECT_EQ(ombrix::state_json().find(kPw), std::string::npos);
}

TEST_F(UnitSession, UnitThatFallsSilentIsATimeout) {
  FakeRouterOS unit("map");
  ASSERT_EQ(ombrix::v2_connect(unit.address(), "admin", "").value("connected", false), true);
  unit.never_answer(true);  // the cable is pulled
  ombrix::v2_refresh_status();
  const Json c = conn();
  EXPECT_EQ(c["connected"], false);
  EXPECT_EQ(c["fault"]["code"], "OX-103") << c.dump();
  EXPECT_EQ(ombrix::state_copy().status_snapshot->value("unreachable", false), true);
}

TEST_F(UnitSession, ARefusedCommandIsNoLostSession) {
  FakeRouterOS unit("map");
  ASSERT_EQ(ombrix::v2_connect(unit.address(), "admin", "").value("connected", false), true);
  unit.fail_fetch("failure: could not resolve dns name");
  const Json test = ombrix::unit_fetch_test(*ombrix::_V2.ros.load());
  EXPECT_EQ(test["fault"]["code"], "OX-401");
  unit.refuse("/ip/address/print", "failure: refused by test");
  ombrix::v2_refresh_status();
  EXPECT_EQ(conn()["connected"], true);
  EXPECT_FALSE(ombrix::state_copy().status_snapshot->contains("unreachable"));
}

// The operator connects to another unit while a reopen of the lost one is
// still dialling: the reopen finds a newer connection in place and leaves it
// alone, neither replacing it nor marking it down.
TEST_F(UnitSession, AReopenNeverReplacesANewerConnection) {
  FakeRouterOS lost("map");
  FakeRouterOS other("knot");
  ASSERT_EQ(ombrix::v2_connect(lost.address(), "admin", "").value("connected", false), true);
  // The next status read kills the session; the unit answers again, slowly.
  lost.drop_at("/ip/dhcp-client/print");
  lost.on("/login", [](const testsupport::ApiRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::optional<testsupport::ApiAction>();
  });
  ombrix::v2_refresh_status();  // the loss is seen
  ASSERT_EQ(conn()["connected"], false);
  EXPECT_TRUE(ombrix::unit_session_lost());
  // Polls go on until a reopen is dialling.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        ombrix::v2_refresh_status();
        return lost.connections() >= 2;
      },
      5, 50));

  ASSERT_EQ(ombrix::v2_connect(other.address(), "admin", "").value("connected", false), true);
  const auto newer = ombrix::_V2.ros.load();
  ombrix::wait_for_unit_reopen();
  EXPECT_EQ(ombrix::_V2.ros.load(), newer);
  EXPECT_EQ(conn()["connected"], true);
  EXPECT_EQ(conn()["ip"], other.address());
  EXPECT_EQ(ombrix::state_copy().unit_info.value("board_name", ""), "KNOT");
  EXPECT_FALSE(ombrix::unit_session_lost());
  ombrix::v2_refresh_status();
  EXPECT_EQ(conn()["connected"], true);
}

// A session that dies is the unit going away: its advice says so, rather than
// telling the operator the API service is off and to reset the unit.
TEST_F(UnitSession, ALostSessionIsShownUnreachable) {
  FakeRouterOS unit("map");
  ASSERT_EQ(ombrix::v2_connect(unit.address(), "admin", "").value("connected", false), true);
  unit.drop_at("/ip/dhcp-client/print");
  unit.refuse_login();  // and it does not come back during the test
  ombrix::v2_refresh_status();
  const Json f = conn()["fault"];
  EXPECT_EQ(f.value("label", ""), "Unit unreachable") << f.dump();
  EXPECT_EQ(f.value("fix", "").find("factory reset"), std::string::npos) << f.dump();
  EXPECT_NE(f.value("fix", "").find("reconnects"), std::string::npos) << f.dump();
}

// After a MAC bootstrap the advice for a failed connection is about what
// stands between the notebook and the address found, never "try MAC-Telnet".
TEST(ConnectAfterBootstrap, AdviceFitsTheAddressFound) {
  const Json timeout = Json{{"connected", false},
                            {"error", "connection timed out"},
                            {"fault", ombrix::ox("OX-103", "connection timed out")}};
  auto connect = [&](const std::string&, const std::string&, const std::string&) { return timeout; };
  struct Case {
    const char* what;
    std::string ip;
    bool on_net;
    std::string advice;
  } cases[] = {
      {"the factory address, notebook off its subnet", "192.168.88.1", false, "192.168.88.50/24"},
      {"the factory address, notebook on its subnet", "192.168.88.1", true, "did not answer"},
      {"a lease", "10.1.2.3", false, "did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json boot{{"ok", true}, {"ip", c.ip}, {"board", "mAP 2nD"}, {"unit", "map"}};
    const Json r = ombrix::connect_after_bootstrap(boot, "admin", "", connect, [&] { return c.on_net; });
    EXPECT_EQ(r.value("connected", true), false);
    const std::string fix = r["fault"].value("fix", "");
    EXPECT_NE(fix.find(c.advice), std::string::npos) << fix;
    EXPECT_EQ(fix.find("MAC-Telnet fallback"), std::string::npos) << fix;
    EXPECT_NE(r["fault"].value("detail", "").find(fix), std::string::npos);
    if (c.advice == "192.168.88.50/24") {
      EXPECT_NE(fix.find("Fix notebook link"), std::string::npos) << fix;
    }
  }
}

}  // namespace

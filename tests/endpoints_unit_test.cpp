// The unit session and provisioning endpoints as a local client uses them:
// the real agent over real HTTP, the portal simulator as its portal, and either
// the simulated mAP or a fake RouterOS unit on a loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json_text.h"
#include "support/fake_routeros.h"
#include "support/portal_sim_fixture.h"
#include "support/process.h"
#include "support/wait.h"

using namespace testsupport;
using ombrix::Json;

namespace {

Json get(int port, const std::string& path) {
  HttpReply r = http(port, "GET", path);
  EXPECT_EQ(r.status, 200) << path << " " << r.body;
  return ombrix::loads(r.body);
}

Json post(int port, const std::string& path, const std::string& body = "", int status = 200) {
  HttpReply r = http(port, "POST", path, body);
  EXPECT_EQ(r.status, status) << path << " " << r.body;
  return ombrix::loads(r.body);
}

// Polls GET /state until the phase leaves the busy ones.
Json wait_run_end(int port, double seconds = 30) {
  Json s;
  wait_until(
      [&] {
        s = get(port, "/state");
        const std::string phase = s.value("phase", "");
        return phase == "done" || phase == "failed";
      },
      seconds, 50);
  return s;
}

// Polls GET /state until `holds` is true of it (or 10 s pass): the status
// refresh runs beside the polls, so what it finds shows in a later one.
template <class Pred>
Json state_when(int port, Pred holds) {
  Json s;
  wait_until(
      [&] {
        s = get(port, "/state");
        return holds(s);
      },
      10, 50);
  return s;
}

bool has_snapshot(const Json& s) { return s["status_snapshot"].is_object(); }

struct Agent {
  Child child;
  int port = 0;
  Agent(PortalSim& sim, bool simulate) {
    std::vector<std::string> args = {"--portal", sim.url()};
    if (simulate) args.push_back("--simulate");
    child = start_agent(args, port);
    EXPECT_GT(port, 0) << child.err();
  }
};

}  // namespace

TEST(UnitEndpoints, SimulatedUnitFromFirstPollToFinishedRun) {
  PortalSim sim(false, {"--pair-code", "ABCD-1234"});
  Agent a(sim, true);

  Json s = get(a.port, "/state");
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["simulate"], true);
  // The first poll answers at once; the health probe it started shows later.
  s = state_when(a.port, [](const Json& st) { return !st["server_ok"].is_null(); });
  EXPECT_EQ(s["server_ok"], true);
  EXPECT_TRUE(s["server_ms"].is_number_integer());
  EXPECT_TRUE(s["status_snapshot"].is_null());

  // Nothing connected yet.
  Json tn = get(a.port, "/testnet");
  EXPECT_EQ(tn["ok"], false);
  EXPECT_EQ(tn["detail"], "not connected");
  EXPECT_EQ(tn["fault"]["code"], "OX-100");
  EXPECT_EQ(tn["fault"]["detail"], "");
  Json wan = post(a.port, "/apply/wan", "{}");
  EXPECT_EQ(wan["code"], "OX-100");
  EXPECT_EQ(wan["detail"], "not connected");

  Json c = post(a.port, "/connect");
  EXPECT_EQ(c, (Json{{"connected", true}, {"unit", "map"}, {"board", "mAP 2nD"}, {"version", "7.19.2"}}));

  // A mAP is gated until its internet test passes; the phase stays put.
  Json gated = post(a.port, "/start", R"({"pair": "ABCD-1234"})");
  EXPECT_EQ(gated["gated"], true);
  EXPECT_EQ(gated["fault"]["code"], "OX-410");
  EXPECT_EQ(get(a.port, "/state")["phase"], "idle");

  tn = get(a.port, "/testnet");
  EXPECT_EQ(tn, (Json{{"ok", true}, {"detail", "unit reached 127.0.0.1"}}));
  Json lan = post(a.port, "/apply/lan");
  EXPECT_EQ(lan["ok"], true) << lan;

  s = state_when(a.port, has_snapshot);
  EXPECT_EQ(s["net_ok"], true);
  EXPECT_EQ(s["status_snapshot"]["unit"]["unit"], "map");
  EXPECT_EQ(s["status_snapshot"]["lte"], (Json{{"interfaces", Json::array()}}));

  EXPECT_EQ(post(a.port, "/start", R"({"pair": "ABCD-1234"})"), (Json{{"started", true}}));
  s = wait_run_end(a.port);
  EXPECT_EQ(s["phase"], "done") << s;
  for (auto& [name, step] : s["steps"].items()) EXPECT_EQ(step["state"], "pass") << name;
}

TEST(UnitEndpoints, ConcurrentStartsStartExactlyOneRun) {
  PortalSim sim(false, {"--pair-code", "ABCD-1234"});
  // The claim is held long enough that all starts meet a run in progress.
  sim.configure({{"routes", {{"claim", {{"delay_ms", 1500}}}}}});
  Agent a(sim, true);
  ASSERT_EQ(get(a.port, "/state")["phase"], "idle");

  std::atomic<int> started{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      HttpReply r = http(a.port, "POST", "/start", R"({"pair": "ABCD-1234"})");
      if (r.status == 200 && r.body == R"({"started": true})")
        ++started;
      else if (r.status == 409 && r.body == R"({"detail": "already running"})")
        ++refused;
      else
        ++other;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(other.load(), 0);
  // Counted once the run has ended: on a busy machine the run's claim can
  // still be on its way when the last start has been answered.
  EXPECT_EQ(wait_run_end(a.port)["phase"], "done");
  int claims = 0;
  for (auto& r : sim.requests())
    if (r["path"] == "/provisioning/sessions/claim") ++claims;
  EXPECT_EQ(claims, 1);
  // Once ended, a new start is accepted again.
  EXPECT_EQ(post(a.port, "/start", R"({"pair": "WXYZ-0000"})")["started"], true);
  EXPECT_EQ(wait_run_end(a.port)["phase"], "failed");
}

TEST(UnitEndpoints, ConnectionFaultsAndTheKeptSession) {
  PortalSim sim(false);
  Agent a(sim, false);

  FakeRouterOS knot("knot");
  Json c = post(a.port, "/connect", R"({"ip": ")" + knot.address() + R"(", "pw": ""})");
  ASSERT_EQ(c["connected"], true) << c;
  EXPECT_EQ(c["unit"], "knot");

  FakeRouterOS refusing("map");
  refusing.refuse_login();
  FakeRouterOS silent("map");
  silent.never_answer();
  const std::string nothing = FakeRouterOS::free_loopback_address();

  struct Case {
    std::string ip, code;
  };
  const Case cases[] = {{nothing, "OX-101"}, {refusing.address(), "OX-102"}, {silent.address(), "OX-103"}};
  for (const auto& k : cases) {
    Json r = post(a.port, "/connect", R"({"ip": ")" + k.ip + R"("})");
    EXPECT_EQ(r["connected"], false) << k.ip;
    EXPECT_EQ(r["fault"]["code"], k.code) << r;
    EXPECT_EQ(r["fault"]["detail"], r["error"]);
    EXPECT_FALSE(r["error"].get<std::string>().empty());

    // The failure shows in conn; the first unit stays the current one.
    Json s = get(a.port, "/state");
    EXPECT_EQ(s["conn"]["connected"], false);
    EXPECT_EQ(s["conn"]["ip"], k.ip);
    EXPECT_EQ(s["conn"]["fault"], r["fault"]);
    EXPECT_EQ(s["unit_info"]["unit"], "knot");
  }
  // The kept session is still the KNOT's: its fetch is what runs.
  knot.clear_record();
  EXPECT_EQ(get(a.port, "/testnet")["ok"], true);
  bool fetched = false;
  for (auto& cmd : knot.commands()) fetched = fetched || cmd == "/tool/fetch";
  EXPECT_TRUE(fetched);
}

TEST(UnitEndpoints, StatusSnapshotGateAndInternetTestOnRealSessions) {
  PortalSim sim(false);
  Agent a(sim, false);

  // KNOT: LTE radio values through the RouterOS 7 monitor command; never gated.
  FakeRouterOS knot("knot");
  ASSERT_EQ(post(a.port, "/connect", R"({"ip": ")" + knot.address() + R"("})")["connected"], true);
  Json s = state_when(a.port, has_snapshot);
  Json lte = s["status_snapshot"]["lte"];
  ASSERT_TRUE(lte.contains("info")) << s["status_snapshot"];
  EXPECT_FALSE(lte["info"]["operator"].get<std::string>().empty()) << lte;
  EXPECT_EQ(lte["interfaces"][0]["name"], "lte1");
  Json st = post(a.port, "/start", R"({"pair": "NOPE-0000", "ip": ")" + knot.address() + R"("})");
  EXPECT_EQ(st["started"], true) << st;
  EXPECT_EQ(wait_run_end(a.port)["status"], "claim failed");

  // mAP: no LTE at all, and gated until a test passes.
  FakeRouterOS map("map");
  map.fail_fetch(std::string(300, 'x'));
  ASSERT_EQ(post(a.port, "/connect", R"({"ip": ")" + map.address() + R"("})")["connected"], true);
  s = state_when(a.port, [](const Json& st) {
    return has_snapshot(st) && st["status_snapshot"].contains("lte") &&
           !st["status_snapshot"]["lte"].contains("info");
  });
  EXPECT_EQ(s["status_snapshot"]["lte"], (Json{{"interfaces", Json::array()}}));
  EXPECT_EQ(post(a.port, "/start", "{}")["gated"], true);

  Json tn = get(a.port, "/testnet");
  EXPECT_EQ(tn["ok"], false);
  EXPECT_EQ(tn["detail"], std::string(200, 'x'));
  EXPECT_EQ(tn["fault"]["code"], "OX-401");
  EXPECT_EQ(tn["fault"]["detail"], std::string(200, 'x'));
  EXPECT_EQ(get(a.port, "/state")["net_ok"], false);

  map.clear_scripts();
  EXPECT_EQ(get(a.port, "/testnet")["ok"], true);
  EXPECT_EQ(post(a.port, "/start", R"({"pair": "NOPE-0000", "ip": ")" + map.address() + R"("})")["started"],
            true);
  wait_run_end(a.port);

  // An unrecognised board is never gated.
  FakeRouterOS other("map");
  other.set_table("/system/routerboard", Json::array({{{"board-name", "hEX"}, {"model", "RB750Gr3"}}}));
  Json oc = post(a.port, "/connect", R"({"ip": ")" + other.address() + R"("})");
  EXPECT_EQ(oc["unit"], "");
  map.fail_fetch("no route");
  EXPECT_EQ(get(a.port, "/testnet")["ok"], true);  // the current unit is "other" now
  EXPECT_EQ(post(a.port, "/start", R"({"pair": "NOPE-0000"})")["started"], true);
  wait_run_end(a.port);
}

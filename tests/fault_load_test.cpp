// The real agent while its peers misbehave and a hundred clients poll it: a
// unit that drops the connection, falls silent or sends garbage mid-command;
// a portal that is slow, refuses, resets or trickles. After each fault the
// agent still answers, STATE is whole, no run is left claiming or
// configuring, and the agent holds no more threads, sockets or files than
// before it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/state.h"
#include "support/fake_routeros.h"
#include "support/fault_proxy.h"
#include "support/portal_sim_fixture.h"
#include "support/process.h"
#include "support/wait.h"

using namespace testsupport;
using ombrix::dumps;
using ombrix::Json;

namespace {

struct Held {
  int threads = 0, fds = 0, sockets = 0;
};

int entries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

Held held_by(pid_t pid) {
  Held h;
  const std::string base = "/proc/" + std::to_string(pid);
  h.threads = entries(base + "/task");
  if (DIR* d = opendir((base + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++h.fds;
      char target[PATH_MAX];
      ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++h.sockets;
    }
    closedir(d);
  }
  return h;
}

// What is wrong with one GET /state reply, or "".
std::string state_problem(const Json& s) {
  if (!s.is_object()) return "not a JSON object";
  const char* members[] = {"phase", "status",          "error",     "simulate",  "steps",  "unit_info",
                           "conn",  "status_snapshot", "server_ok", "server_ms", "net_ok", "agent_version"};
  if (s.size() != 12) return "not twelve members";
  size_t i = 0;
  for (auto it = s.begin(); it != s.end(); ++it, ++i)
    if (it.key() != members[i]) return "member " + it.key() + " out of place";
  const std::string phase = s["phase"].is_string() ? s["phase"].get<std::string>() : "";
  if (phase != "idle" && phase != "claiming" && phase != "configuring" && phase != "done" &&
      phase != "failed")
    return "unknown phase " + phase;
  // The ladder reads: passed steps, then at most one active or failed step,
  // then pending ones.
  const Json& steps = s["steps"];
  if (!steps.is_object() || steps.size() != ombrix::STEPS.size()) return "not nine steps";
  // register reports every run's end, so it may fail after any failed step.
  int stage = 0;  // 0 passes, 1 the one active or failed, 2 pending
  int active = 0;
  for (std::string_view name : ombrix::STEPS) {
    if (name == "register" && stage == 2 && steps[std::string(name)]["state"] == "fail") continue;
    const std::string st = steps.value(std::string(name), Json::object()).value("state", "");
    if (st == "active") ++active;
    const int want = st == "pass" ? 0 : (st == "active" || st == "fail") ? 1 : st == "pending" ? 2 : -1;
    if (want < 0) return "step " + std::string(name) + " in state " + st;
    if (want < stage || (want == 1 && stage == 1)) return "ladder out of order at " + std::string(name);
    stage = want == 1 ? 2 : want;
  }
  if (phase == "done") {
    for (std::string_view name : ombrix::STEPS)
      if (steps[std::string(name)]["state"] != "pass")
        return "done with step " + std::string(name) + " not passed";
  }
  if ((phase == "done" || phase == "failed") && active > 0) return "a finished run left a step active";
  if (phase == "failed" && s.value("error", "").empty()) return "failed without an error";
  return "";
}

// A hundred clients polling GET /state as the page does (every 400 ms after
// the previous reply), counting every reply that is not a whole state.
class Pollers {
 public:
  Pollers(int port, int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, port, i] {
        // Spread the first polls over one interval, as pages opened one by one would be.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * i));
        while (!stop_) {
          if (paused_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
          ++in_flight_;
          const double t0 = now_seconds();
          HttpReply r = http(port, "GET", "/state", "", {}, 30);
          const double took = now_seconds() - t0;
          --in_flight_;
          record(r, took);
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
      });
  }
  ~Pollers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  // Stops new polls and waits for those under way.
  void pause() {
    paused_ = true;
    wait_until([this] { return in_flight_ == 0; }, 40);
  }
  void resume() { paused_ = false; }

  struct Tally {
    long ok = 0, bad = 0;
    double slowest = 0;
    std::string first_bad;
  };
  long answered() {
    std::lock_guard<std::mutex> g(lock_);
    return tally_.ok + tally_.bad;
  }
  Tally take() {
    std::lock_guard<std::mutex> g(lock_);
    Tally t = tally_;
    tally_ = Tally{};
    return t;
  }

 private:
  void record(const HttpReply& r, double took) {
    std::string problem = r.status == 200 ? state_problem(ombrix::loads(r.body))
                                          : "status " + std::to_string(r.status) + " " + r.body;
    std::lock_guard<std::mutex> g(lock_);
    tally_.slowest = std::max(tally_.slowest, took);
    if (problem.empty()) {
      ++tally_.ok;
    } else {
      if (tally_.bad++ == 0) tally_.first_bad = problem;
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<int> in_flight_{0};
  std::mutex lock_;
  Tally tally_;
};

struct Scenario {
  const char* name;
  std::function<void()> arrange;  // sets the fault before the run starts
  const char* phase;              // how the run must end
  const char* says;               // a part of the status or error
};

// One agent wired to a fake unit and, through the fault relay, to the portal
// simulator, with the unit connected and its internet test passed.
class Bench {
 public:
  Bench() : sim_(false), proxy_(sim_.port()), unit_("map") {
    agent_ = start_agent({"--portal", proxy_.url()}, port_);
    if (port_ == 0) throw std::runtime_error("agent did not start: " + agent_.err());
    Json c = ombrix::loads(http(port_, "POST", "/connect", dumps(Json{{"ip", unit_.address()}})).body);
    if (!c.value("connected", false)) throw std::runtime_error("connect failed: " + dumps(c));
    Json t = ombrix::loads(http(port_, "GET", "/testnet").body);
    if (!t.value("ok", false)) throw std::runtime_error("internet test failed: " + dumps(t));
  }

  int port() const { return port_; }
  pid_t pid() const { return agent_.pid(); }
  PortalSim& sim() { return sim_; }
  FaultProxy& proxy() { return proxy_; }
  FakeRouterOS& unit() { return unit_; }

  void clear_faults() {
    unit_.clear_scripts();
    // A finished run rotated the admin password, as a real unit keeps it;
    // every scenario starts from the operator's password again, like a unit
    // put back on the bench.
    unit_.set_credentials("admin", "");
    proxy_.set_mode(FaultProxy::Mode::pass);
    sim_.configure({{"routes", {{"claim", nullptr}, {"health", nullptr}}}});
  }

  // Starts a run with a fresh pair code and waits until it has ended.
  Json run(double limit) {
    const std::string code = sim_.configure({{"mint", 1}})["minted"][0];
    Json started = ombrix::loads(
        http(port_, "POST", "/start", dumps(Json{{"pair", code}, {"ip", unit_.address()}})).body);
    if (!started.value("started", false)) return Json{{"not_started", started}};
    Json s;
    wait_until(
        [&] {
          HttpReply r = http(port_, "GET", "/state", "", {}, 30);
          s = ombrix::loads(r.body);
          const std::string phase = s.is_object() ? s.value("phase", "") : "";
          return phase == "done" || phase == "failed";
        },
        limit, 100);
    return s;
  }

 private:
  PortalSim sim_;
  FaultProxy proxy_;
  FakeRouterOS unit_;
  Child agent_;
  int port_ = 0;
};

// Runs each scenario under the pollers and checks what must hold after it.
void run_scenarios(Bench& bench, const std::vector<Scenario>& scenarios) {
  Pollers pollers(bench.port(), 100);
  // A first clean run loads everything the agent keeps for good (libcurl, its
  // handle pool, the unit session), so what it holds afterwards is the base.
  Json warm = bench.run(60);
  ASSERT_EQ(warm.value("phase", ""), "done") << dumps(warm);
  pollers.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Held base = held_by(bench.pid());
  pollers.take();
  pollers.resume();

  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    bench.clear_faults();
    sc.arrange();
    const double t0 = now_seconds();
    Json end = bench.run(90);
    const double took = now_seconds() - t0;
    bench.clear_faults();

    EXPECT_EQ(end.value("phase", ""), sc.phase) << dumps(end);
    const std::string text = end.value("status", "") + " | " + end.value("error", "");
    bool says = text.find(sc.says) != std::string::npos;
    const Json steps = end.value("steps", Json::object());
    for (const auto& step : steps)
      says = says || ombrix::text_of(step.value("detail", Json(""))).find(sc.says) != std::string::npos;
    EXPECT_TRUE(says) << sc.says << " not in " << dumps(end);
    EXPECT_EQ(state_problem(end), "");

    // Every poller has had at least one more reply since the fault, however
    // quickly the run ended; then, with the pollers stopped, the agent answers
    // at once and lets go of what the fault made it take up.
    wait_until([&] { return pollers.answered() >= 100; }, 30, 50);
    pollers.pause();
    HttpReply r = http(bench.port(), "GET", "/state", "", {}, 20);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(state_problem(ombrix::loads(r.body)), "");
    Held now;
    // The portal client keeps up to four idle connections to reuse.
    const bool settled = wait_until(
        [&] {
          now = held_by(bench.pid());
          return now.threads <= base.threads && now.fds <= base.fds + 4 && now.sockets <= base.sockets + 4;
        },
        20, 100);
    EXPECT_TRUE(settled) << "threads " << base.threads << " -> " << now.threads << ", fds " << base.fds
                         << " -> " << now.fds << ", sockets " << base.sockets << " -> " << now.sockets;
    const Pollers::Tally t = pollers.take();
    EXPECT_EQ(t.bad, 0) << t.first_bad;
    EXPECT_GE(t.ok, 100);
    std::printf(
        "[ fault    ] %-44s run %5.1f s, %s (%s); polls %ld ok, %ld bad, slowest %.2f s; "
        "threads %d->%d fds %d->%d sockets %d->%d\n",
        sc.name, took, end.value("phase", "?").c_str(), end.value("error", "").substr(0, 90).c_str(), t.ok,
        t.bad, t.slowest, base.threads, now.threads, base.fds, now.fds, base.sockets, now.sockets);
    pollers.resume();
  }
}

}  // namespace

TEST(FaultsUnderLoad, UnitMisbehavesMidCommand) {
  Bench bench;
  FakeRouterOS& unit = bench.unit();
  run_scenarios(
      bench,
      {
          {"unit drops the connection mid-command", [&] { unit.drop_at("/system/identity/set"); }, "failed",
           "connection"},
          {"unit stops answering mid-command",
           [&] { unit.on("/ip/firewall/nat/print", [](const ApiRequest&) { return ApiAction::silence(); }); },
           "failed", "timed out"},
          {"unit sends garbage words",
           [&] {
             unit.on("/ip/route/print", [](const ApiRequest&) {
               // A word announced longer than everything that follows, then noise.
               return ApiAction::raw(std::string("\x03!re\xF8\xFF\xFF\xFF\x07garbage\x00\x00", 15));
             });
           },
           "failed", "router"},
          // Last: it leaves the kept session broken. The pollers' status reads
          // wait out the silence once; the run has a session of its own and
          // never reads the leases (its verify does read the DHCP clients, as
          // uplinks).
          {"connected unit stops answering its status reads",
           [&] {
             unit.on("/ip/dhcp-server/lease/print", [](const ApiRequest&) { return ApiAction::silence(); });
           },
           "done", "device provisioned"},
      });
}

TEST(FaultsUnderLoad, PortalMisbehaves) {
  Bench bench;
  PortalSim& sim = bench.sim();
  FaultProxy& proxy = bench.proxy();
  run_scenarios(
      bench, {
                 {"portal slow, just inside its time-outs",
                  [&] {
                    // The claim may take 20 s and the health probe 8 s.
                    sim.configure({{"routes",
                                    {{"claim", {{"delay_ms", 17000}, {"times", 1}}},
                                     {"health", {{"delay_ms", 7000}}}}}});
                  },
                  "done", "device provisioned"},
                 {"portal refuses connections", [&] { proxy.set_mode(FaultProxy::Mode::refuse); }, "failed",
                  "network error"},
                 {"portal resets connections", [&] { proxy.set_mode(FaultProxy::Mode::reset); }, "failed",
                  "network error"},
                 {"portal trickles its replies byte by byte",
                  [&] { proxy.set_mode(FaultProxy::Mode::trickle, 3); }, "done", "device provisioned"},
             });
}

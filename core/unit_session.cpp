#include "core/unit_session.h"

#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "agentlib/faults.h"
#include "agentlib/firewall.h"
#include "agentlib/netif.h"
#include "agentlib/unit_status.h"
#include "core/config.h"
#include "core/portal.h"
#include "core/state.h"
#include "core/text.h"

namespace ombrix {

std::string classify_connect_error(const std::string& text) {
  const std::string t = lower(text);
  auto has = [&t](const char* w) { return t.find(w) != std::string::npos; };
  if (has("login") || has("credential") || has("could not")) return "OX-102";
  if (has("timed out") || has("timeout")) return "OX-103";
  if (has("refus") || has("connection")) return "OX-101";
  return "OX-103";
}

namespace {

// Watches the unit's session for a broken connection, which RouterOS does not
// repair: after a reboot or a pulled cable every command on it fails.
class WatchedSession : public RouterSession {
 public:
  explicit WatchedSession(std::shared_ptr<RouterSession> inner) : inner_(std::move(inner)) {}

  Rows run(const std::string& path, const std::string& cmd, const Json& params) override {
    try {
      return inner_->run(path, cmd, params);
    } catch (const RouterLinkError& e) {
      std::lock_guard<std::mutex> g(lock_);
      if (lost_.empty()) lost_ = e.what();
      throw;
    }
  }

  // The failure that ended the connection, or "" while it works.
  std::string lost() const {
    std::lock_guard<std::mutex> g(lock_);
    return lost_;
  }

  // True the first time only: the loss is shown once, and later attempts to
  // reopen report their own outcome.
  bool report_once() {
    std::lock_guard<std::mutex> g(lock_);
    return !std::exchange(reported_, true);
  }

 private:
  std::shared_ptr<RouterSession> inner_;
  mutable std::mutex lock_;
  std::string lost_;
  bool reported_ = false;
};

// What reopens a dead session: the last good connection's credentials, kept
// in memory only (never in STATE, never logged). `lock` also orders the
// "connected" and "lost" outcomes, so a reopened session is never shown lost
// by a refresh that was still holding the dead one.
struct UnitLink {
  std::mutex lock;
  std::condition_variable reopened;
  std::string ip, user, pw;
  bool known = false;
  bool reopening = false;
  std::chrono::steady_clock::time_point last_try{};
};

UnitLink& unit_link() {
  static UnitLink& link = *new UnitLink;
  return link;
}

// Seconds between attempts to reopen a dead session while the page polls.
constexpr auto kReopenEvery = std::chrono::seconds(2);

std::string lost_reason(RouterSession* ros) {
  auto* w = dynamic_cast<WatchedSession*>(ros);
  return w ? w->lost() : "";
}

// A dead connection is a refused or a timed-out one, never a login fault.
// Its advice is about a unit that went away, not about a unit whose API
// service is off: the session worked a moment ago, and it is reopened by
// itself once the unit answers again.
Json link_fault(const std::string& why) {
  Json f = ox(classify_connect_error(why) == "OX-103" ? "OX-103" : "OX-101", why);
  f["label"] = "Unit unreachable";
  f["fix"] =
      "The unit stopped answering (rebooting, cable or power) \u2014 the agent reconnects by itself when it "
      "answers again";
  return f;
}

// Records that the current unit's session `ros` is dead, unless another
// session has replaced it meanwhile.
void mark_lost(RouterSession* ros, const std::string& why) {
  UnitLink& link = unit_link();
  std::lock_guard<std::mutex> g(link.lock);
  if (_V2.ros.load().get() != ros) return;
  if (auto* w = dynamic_cast<WatchedSession*>(ros); w && !w->report_once()) return;
  const Json fault = link_fault(why);
  _v2_set(Json{{"conn", Json{{"connected", false}, {"ip", link.ip}, {"error", why}, {"fault", fault}}},
               {"status_snapshot", Json{{"unreachable", true}, {"detail", "unit unreachable - " + why}}}});
}

// Opens a fresh session with the stored credentials and puts it in place of
// `dead`, unless the operator has opened another connection meanwhile: a
// reopen never replaces, or marks down, a newer connection. A failed attempt
// leaves the unit shown lost.
void reopen(const std::shared_ptr<RouterSession>& dead, const std::string& ip, const std::string& user,
            const std::string& pw) {
  bool simulate;
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    simulate = STATE.simulate;
  }
  std::shared_ptr<RouterSession> ros;
  Json info;
  try {
    ros = std::make_shared<WatchedSession>(connect_router(ip, user, pw, simulate));
    info = fetch_unit_info(*ros);
    if (!lost_reason(ros.get()).empty()) return;
  } catch (const std::exception&) {
    return;
  }
  UnitLink& link = unit_link();
  std::lock_guard<std::mutex> g(link.lock);
  if (_V2.ros.load() != dead) return;
  _V2.ros.store(ros);
  _v2_set(Json{{"unit_info", info},
               {"conn", Json{{"connected", true}, {"ip", ip}, {"error", ""}, {"fault", nullptr}}}});
}

// Reopens a dead session on a thread of its own, so the poll that noticed it
// is not held up by a unit that is still away; at most one attempt at a time,
// one every kReopenEvery.
void reopen_soon(std::shared_ptr<RouterSession> dead) {
  UnitLink& link = unit_link();
  std::string ip, user, pw;
  {
    std::lock_guard<std::mutex> g(link.lock);
    const auto now = std::chrono::steady_clock::now();
    if (!link.known || link.reopening || now - link.last_try < kReopenEvery) return;
    link.reopening = true;
    link.last_try = now;
    ip = link.ip;
    user = link.user;
    pw = link.pw;
  }
  std::thread([dead = std::move(dead), ip, user, pw] {
    reopen(dead, ip, user, pw);
    std::lock_guard<std::mutex> g(unit_link().lock);
    unit_link().reopening = false;
    unit_link().reopened.notify_all();
  }).detach();
}

}  // namespace

void wait_for_unit_reopen() {
  UnitLink& link = unit_link();
  std::unique_lock<std::mutex> g(link.lock);
  link.reopened.wait(g, [&] { return !link.reopening; });
}

Json v2_connect(const std::string& ip, const std::string& user, const std::string& pw) {
  bool simulate;
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    simulate = STATE.simulate;
  }
  try {
    std::shared_ptr<RouterSession> ros =
        std::make_shared<WatchedSession>(connect_router(ip, user, pw, simulate));
    _V2.ros.store(ros);
    Json info = fetch_unit_info(*ros);
    {
      UnitLink& link = unit_link();
      std::lock_guard<std::mutex> g(link.lock);
      link.ip = ip;
      link.user = user;
      link.pw = pw;
      link.known = true;
      _v2_set(Json{{"unit_info", info},
                   {"conn", Json{{"connected", true}, {"ip", ip}, {"error", ""}, {"fault", nullptr}}}});
    }
    return Json{{"connected", true},
                {"unit", member_text(info, "unit")},
                {"board", member_text(info, "board_name")},
                {"version", member_text(info, "version")}};
  } catch (const std::exception& e) {
    std::string msg = e.what();
    Json fault = ox(classify_connect_error(msg), msg);
    _v2_set(Json{{"conn", Json{{"connected", false}, {"ip", ip}, {"error", msg}, {"fault", fault}}}});
    return Json{{"connected", false}, {"error", msg}, {"fault", fault}};
  }
}

namespace {

// Overlapping state polls share one health probe: a probe can take 8 s and
// the page polls every 400 ms, so each poll starting its own would pile up.
// A request that arrives while a probe is in flight takes that probe's result,
// which is never older than the request itself.
HealthResult shared_health_probe() {
  static std::mutex& lock = *new std::mutex;
  static std::shared_future<HealthResult>& in_flight = *new std::shared_future<HealthResult>;
  static bool running = false;
  std::shared_future<HealthResult> mine;
  std::promise<HealthResult> promise;
  bool leader = false;
  {
    std::lock_guard<std::mutex> g(lock);
    if (running) {
      mine = in_flight;
    } else {
      running = true;
      leader = true;
      in_flight = promise.get_future().share();
      mine = in_flight;
    }
  }
  if (leader) {
    HealthResult r;
    try {
      r = health_probe(8.0);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> g(lock);
      running = false;
    }
    promise.set_value(r);
  }
  return mine.get();
}

}  // namespace

Json connect_after_bootstrap(const Json& boot, const std::string& user, const std::string& pw,
                             const ConnectFn& connect, const std::function<bool()>& notebook_on_net) {
  if (!is_true(boot, "ok"))
    return Json{{"connected", false}, {"fault", boot}, {"error", member_text(boot, "detail")}};
  const std::string ip = member_text(boot, "ip");
  Json reply = connect(ip, user, pw);
  reply["bootstrap"] = Json{{"ip", ip}, {"board", member_text(boot, "board")}};
  if (is_true(reply, "connected") || !reply.contains("fault") || !reply["fault"].is_object()) return reply;
  // The unit has just been reached over MAC-Telnet, so "try MAC-Telnet" is
  // no advice: say what stands between the notebook and the address found.
  Json& fault = reply["fault"];
  std::string fix;
  if (ip.rfind("192.168.88.", 0) == 0 && notebook_on_net && !notebook_on_net())
    fix = "The unit is at " + ip +
          " but this notebook has no 192.168.88.x address: put 192.168.88.50/24 on the adapter facing the "
          "unit (window: \"Fix notebook link (UAC)\"; or, as administrator: " +
          LINK_FIX_COMMAND + "), then Connect to " + ip;
  else if (fault.value("code", "") != "OX-102")
    fix = "The unit was prepared over MAC-Telnet but its API at " + ip +
          " did not answer \u2014 check that this notebook has an address in that subnet on the cable to "
          "the unit, then Connect to " +
          ip;
  if (fix.empty()) return reply;
  fault["fix"] = fix;
  fault["detail"] = member_text(fault, "detail") + " \u2014 " + fix;
  reply["error"] = fault["detail"];
  return reply;
}

void v2_refresh_status() {
  if (std::shared_ptr<RouterSession> ros = _V2.ros.load()) {
    // A dead session answers nothing: its snapshot would be all empty values.
    if (lost_reason(ros.get()).empty()) {
      try {
        Json snap = fetch_status(*ros);
        if (lost_reason(ros.get()).empty()) _v2_set(Json{{"status_snapshot", std::move(snap)}});
      } catch (...) {
      }
    }
    if (std::string why = lost_reason(ros.get()); !why.empty()) {
      mark_lost(ros.get(), why);
      reopen_soon(ros);
    }
  }
  HealthResult h = shared_health_probe();
  _v2_set(Json{{"server_ok", h.ok}, {"server_ms", h.ms ? Json(*h.ms) : Json(nullptr)}});
}

// One refresher for the whole process, woken by polls: a thread started per
// poll cost more CPU than the refresh itself at page rates. A poll that comes
// while a refresh is under way asks for nothing more, as before. Refreshes
// start at most once a second: with many pages open they would otherwise run
// back to back, each one a round of status reads on the unit and a request
// to the portal, for figures that a page shows once a second at best.
void v2_refresh_status_beside() {
  using clock = std::chrono::steady_clock;
  static constexpr auto MIN_GAP = std::chrono::seconds(1);
  // Never destroyed: the refresher waits on them until the process ends.
  static std::mutex& lock = *new std::mutex;
  static std::condition_variable& wake = *new std::condition_variable;
  static bool wanted = false, under_way = false;
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      std::unique_lock<std::mutex> g(lock);
      clock::time_point last = clock::now() - MIN_GAP;
      for (;;) {
        wake.wait(g, [] { return wanted; });
        if (clock::now() < last + MIN_GAP) {
          g.unlock();
          std::this_thread::sleep_until(last + MIN_GAP);
          g.lock();
        }
        last = clock::now();
        wanted = false;
        under_way = true;
        g.unlock();
        v2_refresh_status();
        g.lock();
        under_way = false;
      }
    }).detach();
  });
  std::lock_guard<std::mutex> g(lock);
  if (under_way || wanted) return;
  wanted = true;
  wake.notify_one();
}

Json unit_fetch_test(RouterSession& ros) {
  try {
    ros.run("/tool", "fetch",
            Json{{"url", base_url() + "/health"},
                 {"mode", "https"},
                 {"check-certificate", "no"},
                 {"output", "none"},
                 {"http-method", "get"},
                 {"duration", "8s"}});
    _v2_set(Json{{"net_ok", true}});
    return Json{{"ok", true}, {"detail", "unit reached " + portal_host()}};
  } catch (const RouterLinkError& e) {
    // The unit was not asked at all: its session is dead. That is the
    // connection's fault, not the uplink's.
    _v2_set(Json{{"net_ok", false}});
    mark_lost(&ros, e.what());
    std::string cut = std::string(e.what()).substr(0, 200);
    return Json{{"ok", false}, {"detail", cut}, {"fault", link_fault(cut)}};
  } catch (const std::exception& e) {
    _v2_set(Json{{"net_ok", false}});
    const std::string cut = cut_chars(e.what(), 200);
    return Json{{"ok", false}, {"detail", cut}, {"fault", ox("OX-401", cut)}};
  }
}

bool notebook_has_unit_net() { return is_true(notebook_on_unit_net(), "on_net"); }

bool unit_session_lost() {
  const std::shared_ptr<RouterSession> ros = _V2.ros.load();
  return ros && !lost_reason(ros.get()).empty();
}

bool unit_gated() {
  std::lock_guard<std::mutex> g(STATE_LOCK);
  return member_text(STATE.unit_info, "unit") == "map" && !STATE.net_ok;
}

}  // namespace ombrix

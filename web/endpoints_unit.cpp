#include <functional>
#include <thread>
#include <utility>

#include "agentlib/connectivity.h"
#include "agentlib/faults.h"
#include "core/provisioning.h"
#include "core/state.h"
#include "core/unit_session.h"
#include "web/endpoints.h"

namespace ombrix::web {

std::string body_text(const Json& body, const char* name, const char* fallback) {
  return body.is_object() && body.contains(name) ? member_text(body, name) : std::string(fallback);
}

namespace {

// A write to the connected unit; without one, the not-connected fault.
std::function<Reply(const Request&)> on_unit(std::function<Json(RouterSession&, const Json& body)> write) {
  return [write = std::move(write)](const Request& req) {
    auto ros = _V2.ros.load();
    if (!ros) return Reply::json(ox("OX-100", "not connected"));
    return Reply::json(write(*ros, req.body));
  };
}

}  // namespace

void add_unit_routes(Routes& routes) {
  routes.push_back({"GET", "/state", false, [](const Request&) {
                      touch_last_poll();
                      v2_refresh_status_beside();
                      Reply r;
                      r.body = state_json();
                      return r;
                    }});

  routes.push_back(
      {"GET", "/testnet", false, [](const Request&) {
         auto ros = _V2.ros.load();
         if (!ros)
           return Reply::json(Json{{"ok", false}, {"detail", "not connected"}, {"fault", ox("OX-100")}});
         return Reply::json(unit_fetch_test(*ros));
       }});

  routes.push_back({"POST", "/connect", false, [](const Request& req) {
                      return Reply::json(v2_connect(body_text(req.body, "ip", ""),
                                                    body_text(req.body, "user", "admin"),
                                                    body_text(req.body, "pw", "")));
                    }});

  routes.push_back({"POST", "/apply/wifi", false, on_unit([](RouterSession& ros, const Json& body) {
                      return apply_wifi_station(ros, body_text(body, "ssid", ""),
                                                body_text(body, "password", ""));
                    })});

  routes.push_back({"POST", "/apply/wan", false, on_unit([](RouterSession& ros, const Json& body) {
                      return apply_wan(ros, body_text(body, "mode", "dhcp"), body_text(body, "ip", ""),
                                       body_text(body, "gw", ""), body_text(body, "user", ""),
                                       body_text(body, "password", ""));
                    })});

  routes.push_back({"POST", "/apply/lan", false, on_unit([](RouterSession& ros, const Json& body) {
                      return apply_lan(ros, body_text(body, "subnet", "192.168.188.1/24"));
                    })});

  routes.push_back(
      {"POST", "/start", false, [](const Request& req) {
         if (unit_gated())
           return Reply::json(
               Json{{"ok", false},
                    {"gated", true},
                    {"fault",
                     ox("OX-410",
                        "mAP onboarding requires a passing internet test first (Connectivity setup card)")}});
         std::string pair = body_text(req.body, "pair", "");
         std::string ip = body_text(req.body, "ip", "192.168.88.1");
         std::string user = body_text(req.body, "user", "admin");
         std::string pw = body_text(req.body, "pw", "");
         bool simulate;
         {
           // The phase test and the claim of the run are one step,
           // so two starts arriving together cannot both run.
           std::lock_guard<std::mutex> g(STATE_LOCK);
           if (STATE.busy_phase()) return Reply::detail(409, "already running");
           STATE.phase = "claiming";
           simulate = STATE.simulate;
         }
         std::thread([pair, ip, user, pw, simulate] {
           run_provisioning(pair, ip, user, pw, simulate);
         }).detach();
         return Reply::json(Json{{"started", true}});
       }});
}

}  // namespace ombrix::web

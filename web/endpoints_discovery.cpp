#include "agentlib/firewall.h"
#include "agentlib/mac_bootstrap.h"
#include "agentlib/mndp.h"
#include "core/unit_session.h"
#include "web/endpoints.h"

namespace ombrix::web {

namespace {

// The bootstrap, then the API connection to the address it found.
Json mac_connect(const Json& body) {
  const std::string mac = body_text(body, "mac", "");
  const std::string user = body_text(body, "user", "admin");
  const std::string pw = body_text(body, "pw", "");
  // The address discovery heard for this MAC, as the window passes it: the
  // ARP look-up behind it finds the MAC the unit answers with on this cable,
  // and makes the system resolve it on the adapter facing the unit.
  const std::optional<HeardUnit> heard = heard_unit(mac);
  return connect_after_bootstrap(mac_bootstrap(mac, user, pw, heard ? heard->ipv4 : std::string()), user, pw);
}

}  // namespace

void add_discovery_routes(Routes& routes) {
  // The whole discovery runs on the request's thread; the client waits for it.
  // "error" tells an empty list that nobody answered from a discovery that
  // could not run (port 5678 held by another program): "" when it ran.
  routes.push_back({"GET", "/discover", false, [](const Request&) {
                      Json units = units_to_json(mndp_probe(8.0));
                      const std::string error = LAST_DISCOVER_ERROR.get();
                      return Reply::json(Json{{"units", std::move(units)},
                                              {"firewall", windows_firewall_state()},
                                              {"error", error}});
                    }});
  routes.push_back(
      {"GET", "/fw-state", false, [](const Request&) { return Reply::json(windows_firewall_state()); }});
  routes.push_back(
      {"POST", "/fw-allow", false, [](const Request&) { return Reply::json(firewall_allow_discovery()); }});
  // Replies only when the bootstrap and the connection are done (seconds to minutes).
  routes.push_back(
      {"POST", "/mac-connect", false, [](const Request& req) { return Reply::json(mac_connect(req.body)); }});
}

}  // namespace ombrix::web

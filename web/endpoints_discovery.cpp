#include "agentlib/firewall.h"
#include "agentlib/mndp.h"
#include "web/endpoints.h"

namespace ombrix::web {

void add_discovery_routes(Routes& routes) {
  // The whole discovery runs on the request's thread; the client waits for it.
  routes.push_back({"GET", "/discover", false, [](const Request&) {
                      Json units = units_to_json(mndp_probe(8.0));
                      return Reply::json(Json{{"units", std::move(units)}, {"firewall", windows_firewall_state()}});
                    }});
  routes.push_back({"GET", "/fw-state", false, [](const Request&) { return Reply::json(windows_firewall_state()); }});
  routes.push_back(
      {"POST", "/fw-allow", false, [](const Request&) { return Reply::json(firewall_allow_discovery()); }});
}

}  // namespace ombrix::web

#include "core/state.h"
#include "web/endpoints.h"

namespace ombrix::web {

// While the desktop window is the front-end the service still answers: a
// script that polls the agent must get a reply, not a connection left open
// until its own time-out. The state is read as the window keeps it (the
// window pulls the live status itself, off its thread), so a poll here never
// waits on the unit or the portal; every other request is refused, since the
// window is the one place where the operator acts.
Routes window_front_routes() {
  Routes routes;
  routes.push_back({"GET", "/state", false, [](const Request&) {
                      touch_last_poll();
                      Reply r;
                      r.body = state_json();
                      return r;
                    }});
  auto refuse = [](const Request&) {
    return Reply::json(Json{{"detail",
                             "the desktop window is this agent's front-end: use the window; "
                             "this service answers GET /state only"},
                            {"front_end", "window"}},
                       409);
  };
  routes.push_back({"GET", "", true, refuse});
  routes.push_back({"POST", "", true, refuse});
  return routes;
}

}  // namespace ombrix::web

#pragma once
// Each group of endpoints adds its routes to the service's routing.
#include <string>

#include "web/service.h"

namespace ombrix {
// The built-in page, embedded from web/ui.html at build time.
extern const std::string UI_HTML;
}  // namespace ombrix

namespace ombrix::web {

// A request body's member as text, or the endpoint's default when absent. A
// present member is used unchanged; a value that is not text is used as its
// JSON text.
std::string body_text(const Json& body, const char* name, const char* fallback);

// GET / and every path beginning with /index: the built-in page.
void add_page_routes(Routes& routes);
// GET /state, /testnet; POST /connect, /apply/wifi, /apply/wan, /apply/lan, /start.
void add_unit_routes(Routes& routes);
// GET /discover, /fw-state; POST /fw-allow, /mac-connect.
void add_discovery_routes(Routes& routes);

// While the desktop window is the front-end: GET /state as the window keeps
// it, and a refusal naming the window for everything else.
Routes window_front_routes();

}  // namespace ombrix::web

#include <string>

#include "web/endpoints.h"

namespace ombrix {
extern const std::string UI_HTML;
}

namespace ombrix::web {

void add_page_routes(Routes& routes) {
  auto page = [](const Request&) { return Reply::html(UI_HTML); };
  routes.push_back({"GET", "/", false, page});
  routes.push_back({"GET", "/index", true, page});
}

}  // namespace ombrix::web

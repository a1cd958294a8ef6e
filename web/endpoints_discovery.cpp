#include "web/endpoints.h"

namespace ombrix::web {

void add_discovery_routes(Routes&) {}

}  // namespace ombrix::web

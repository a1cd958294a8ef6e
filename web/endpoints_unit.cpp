#include "web/endpoints.h"

namespace ombrix::web {

void add_unit_routes(Routes&) {}

}  // namespace ombrix::web

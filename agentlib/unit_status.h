#pragma once
// Read-only views of a unit: its identity right after connecting, and the live
// snapshot of uplinks, radio, LTE modem and LAN for the status panel.
#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

// Unit-info record; never throws (a failed read is recorded in _rb_error / _res_error).
Json fetch_unit_info(RouterSession& ros);

// Status snapshot record; never throws (a failed read leaves its member out).
Json fetch_status(RouterSession& ros);

}  // namespace ombrix

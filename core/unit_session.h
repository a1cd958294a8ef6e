#pragma once
// The unit the operator connected to: its session, live status and internet test.
#include <functional>
#include <string>

#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

// Fault code for a connection error text, by the words it contains.
std::string classify_connect_error(const std::string& text);

// Opens a session to the unit, keeps it in _V2 and records the outcome in STATE.
Json v2_connect(const std::string& ip, const std::string& user, const std::string& pw);

// The connection after a MAC bootstrap (`boot`, its result): the bootstrap's
// failure whole under "fault" with its detail as "error", or the reply of
// `connect` to the address it found, with a "bootstrap" record of that
// address and the board. A connection that fails there carries advice on
// what stands between the notebook and that address (for the factory
// address on a notebook without one in its subnet: the link fix), in the
// fault's "fix" and after its "detail". Both front-ends take this one reply.
using ConnectFn = std::function<Json(const std::string& ip, const std::string& user, const std::string& pw)>;
bool notebook_has_unit_net();
Json connect_after_bootstrap(const Json& boot, const std::string& user, const std::string& pw,
                             const ConnectFn& connect = v2_connect,
                             const std::function<bool()>& notebook_on_net = notebook_has_unit_net);

// Status snapshot of the current unit plus the portal's health; never throws.
void v2_refresh_status();

// Starts v2_refresh_status on a thread of its own unless one is under way,
// and returns at once: a state poll answers from what is known now and never
// waits on the unit or the portal (an 8 s health probe when the portal does
// not answer). Its results reach STATE for the polls after it.
void v2_refresh_status_beside();

// The unit fetches the portal's health address over its own uplink.
Json unit_fetch_test(RouterSession& ros);

// Whether the current unit's session has died and is waiting to be reopened
// by the status refresh: a front-end keeps refreshing while it is.
bool unit_session_lost();

// A mAP stays gated until its internet test has passed.
bool unit_gated();

// Waits until no background reopen of a lost unit session is under way.
// The agent never needs it (it ends with _Exit); a test program does, so
// that its exit does not tear down what such a thread still reads.
void wait_for_unit_reopen();

}  // namespace ombrix

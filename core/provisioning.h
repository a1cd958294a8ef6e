#pragma once
// One provisioning run: claim the portal session, then drive the nine-step
// ladder on the router (connect ... register), posting every step outcome to
// the portal before it is shown in STATE.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/router.h"

namespace ombrix {

// Called with (step name, ok, detail) after each step event has been posted.
using StepCallback = std::function<void(const std::string& step, bool ok, const Json& detail)>;

// RouterOS `version` is at least 7.19, read as "<major>.<minor>..." with the
// two numbers compared as numbers; anything else fails.
bool firmware_ok(const std::string& version);

// The LAN gateway written for the site: the first host of the `lan_subnet`
// network with its prefix length ("10.1.2.0/23" gives "10.1.2.1/23"); empty
// when `lan_subnet` is not an IPv4 network with a prefix length of 8 to 30.
std::string lan_gateway(const Json& lan_subnet);

class ProvisionRun {
 public:
  // Throws when the intent lacks `alloc`, `hub`, `apn` or `session_id`.
  ProvisionRun(const Json& intent, std::string token, std::shared_ptr<RouterSession> router,
               StepCallback on_step);

  Json intent;
  Json alloc;
  Json hub;
  std::string apn;  // held for the device, not written to the router
  std::string token;
  std::shared_ptr<RouterSession> ros;
  StepCallback on_step;
  Json session_id;
  std::string psk;            // from the key publication; empty when the portal gave none
  std::string lan_interface;  // where the LAN set-up put the site's gateway
  std::string lan_replaced;   // an earlier LAN gateway that it moved, or ""
  // The unit's address, under which the admin password this run sets is
  // remembered for a later run; empty: nothing is remembered.
  std::string unit_address;

  // Posts the step event (its outcome ignored), then calls on_step; returns ok.
  bool _event(const std::string& step, bool ok, const Json& detail = "");
  // Writes the router configuration idempotently. False after posting its own
  // failure event (LAN, monitoring user, management rules); other router
  // errors are thrown.
  bool _apply_config();
  // Every step up to and including verify; true when all passed.
  bool run();
  // Posts the register event and the completion report; true when the portal
  // recorded the completion (status 200). ("register" is a C++ keyword.)
  bool register_(bool ok);

 private:
  std::string session_path(const std::string& leaf) const;

  // The ladder, one step each; false after the step posted its failure.
  bool _connect(std::string& version);
  bool _firmware(const std::string& version);
  bool _pw_rotate();
  bool _device_keygen(std::string& pubkey);
  bool _publish_key(const std::string& pubkey);
  bool _apply_config_step();
  bool _verify();

  // The configuration items, in the order they are written.
  void _identity();
  void _tunnel_interface();
  void _hub_peer();
  void _tunnel_address(const std::string& tunnel_ip);
  void _tunnel_routes();
  bool _lan(const std::string& gateway);
  bool _monitoring_user();
  bool _mgmt_rules();
  void _netmap(const std::string& lan_network);
};

// The ladder advance: the step's record becomes pass/fail with `detail`, and
// on a pass the next ladder step, if still pending, becomes active.
void on_step(const std::string& step, bool ok, const Json& detail);

// The admin passwords that runs of this process set on the unit at `ip`,
// newest first: kept in memory only (never on disk, in STATE or in anything
// sent to the portal), for a rerun whose operator password the unit refuses.
void remember_unit_password(const std::string& ip, const std::string& pw);
std::vector<std::string> remembered_unit_passwords(const std::string& ip);

// Claims the session with `pair`, opens its own router session to `ip`
// (`user` empty means "admin"; `pw` is used for that login only) and runs the
// ladder. When the unit refuses `pw`, a run that stopped after the rotation
// may have left another admin password on it: the ones this process set
// there, then the allocation's `admin_password`, are tried next; when none
// opens the unit, the run ends with a failed "connect" step that says so.
// Blocks for the whole run; the outcome is in STATE, which always ends in
// phase "done" or "failed".
void run_provisioning(const std::string& pair, const std::string& ip, const std::string& user,
                      const std::string& pw, bool simulate);

}  // namespace ombrix

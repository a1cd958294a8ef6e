#pragma once
// The agent core as the window sees it: every operation the window starts,
// gathered in one record. run_qt gets the real ones; a test may replace one
// (a worker that must run inside a network namespace, a firewall that is on)
// and keep the rest real.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/mndp.h"
#include "core/json_text.h"
#include "core/router.h"

namespace ombrix::ui {

struct Driver {
  std::function<Json(const std::string& ip, const std::string& user, const std::string& pw)> v2_connect;
  std::function<void()> v2_refresh_status;
  std::function<Json(RouterSession&)> unit_fetch_test;
  std::function<void(const std::string& pair, const std::string& ip, const std::string& user,
                     const std::string& pw, bool simulate)>
      run_provisioning;
  std::function<Json(RouterSession&, const std::string& mode, const std::string& ip, const std::string& gw,
                     const std::string& user, const std::string& password)>
      apply_wan;
  std::function<Json(RouterSession&, const std::string& ssid, const std::string& password)>
      apply_wifi_station;
  std::function<Json(RouterSession&, const std::string& subnet)> apply_lan;
  using DiscoverFn =
      std::function<std::vector<DiscoveredUnit>(double timeout, bool probe, const FoundCallback& on_found)>;
  DiscoverFn mndp_discover;
  std::function<std::string()> last_discover_error;
  std::function<Json()> windows_firewall_state;
  std::function<Json()> request_fw_allow;
  std::function<std::string()> fw_allow_command;
  std::function<Json()> request_fix_notebook_link;
  std::function<std::string()> fix_notebook_link_command;
  std::function<Json()> notebook_on_unit_net;
  std::function<Json(const std::string& mac, const std::string& user, const std::string& password,
                     const std::string& peer_ip)>
      mac_bootstrap;
  // The current unit's router session (`_V2`'s), or null.
  std::function<std::shared_ptr<RouterSession>()> ros;
  // Windows: the window that owns the elevation prompts (an HWND), set by
  // the window once it exists; shared by the copies of the driver.
  std::shared_ptr<void*> owner = std::make_shared<void*>(nullptr);
  // Seconds between live-status pulls while a unit is connected.
  double status_every = 5.0;
};

// The agent's own operations.
Driver real_driver();

}  // namespace ombrix::ui

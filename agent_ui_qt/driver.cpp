#include "agent_ui_qt/driver.h"

#include <string_view>

#include "agentlib/connectivity.h"
#include "agentlib/firewall.h"
#include "agentlib/netif.h"
#include "core/provisioning.h"
#include "core/state.h"
#include "core/unit_session.h"

#include "agentlib/mac_bootstrap.h"

namespace ombrix::ui {

Driver real_driver() {
  Driver d;
  d.v2_connect = [](const std::string& ip, const std::string& user, const std::string& pw) {
    return ombrix::v2_connect(ip, user, pw);
  };
  d.v2_refresh_status = [] { ombrix::v2_refresh_status(); };
  d.unit_fetch_test = [](RouterSession& ros) { return ombrix::unit_fetch_test(ros); };
  d.run_provisioning = [](const std::string& pair, const std::string& ip, const std::string& user,
                          const std::string& pw,
                          bool simulate) { ombrix::run_provisioning(pair, ip, user, pw, simulate); };
  d.apply_wan = [](RouterSession& ros, const std::string& mode, const std::string& ip, const std::string& gw,
                   const std::string& user, const std::string& password) {
    return ombrix::apply_wan(ros, mode, ip, gw, user, password);
  };
  d.apply_wifi_station = [](RouterSession& ros, const std::string& ssid, const std::string& password) {
    return ombrix::apply_wifi_station(ros, ssid, password);
  };
  d.apply_lan = [](RouterSession& ros, const std::string& subnet) { return ombrix::apply_lan(ros, subnet); };
  d.mndp_discover = [](double timeout, bool probe, const FoundCallback& on_found) {
    return ombrix::mndp_discover(timeout, probe, on_found);
  };
  d.last_discover_error = [] { return LAST_DISCOVER_ERROR.get(); };
  d.windows_firewall_state = [] { return ombrix::windows_firewall_state(); };
  // The elevation prompt is owned by the window, so it comes up in front of it
  // rather than flashing in the taskbar.
  d.request_fw_allow = [owner = d.owner] { return ombrix::request_fw_allow(*owner); };
  d.request_fix_notebook_link = [owner = d.owner] { return ombrix::request_fix_notebook_link(*owner); };
  d.fw_allow_command = [] { return ombrix::fw_allow_command(); };
  d.fix_notebook_link_command = [] { return ombrix::fix_notebook_link_command(); };
  d.notebook_on_unit_net = [] { return ombrix::notebook_on_unit_net(); };
  d.mac_bootstrap = [](const std::string& mac, const std::string& user, const std::string& password,
                       const std::string& peer_ip) {
    return ombrix::mac_bootstrap(mac, user, password, peer_ip);
  };
  d.ros = [] { return _V2.ros.load(); };
  return d;
}

}  // namespace ombrix::ui

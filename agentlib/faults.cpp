#include "agentlib/faults.h"

#include "core/config.h"
#include "core/text.h"

namespace ombrix {

namespace {

std::map<std::string, FaultText> build_table() {
  // The OX-302 advice names the configured portal's host. The table is built
  // on first use, which comes after the command line has set the portal URL.
  return {
      {"OX-100", {"Unit not found", "Check cable/WiFi link to the unit, retry discovery"}},
      {"OX-101",
       {"RouterOS API connection refused",
        "The unit is reachable but the API service is off \u2014 factory reset or enable /ip "
        "service api"}},
      {"OX-102",
       {"Authentication failed", "Wrong router username/password \u2014 factory reset the unit and retry"}},
      {"OX-103",
       {"Connection timeout",
        "Unit did not answer \u2014 check IP, or use discovery; try MAC-Telnet fallback"}},
      {"OX-104",
       {"MAC-Telnet connect failed",
        "Unit must be on the same network segment (no routers between); check the MAC and "
        "cabling"}},
      {"OX-105", {"MAC-Telnet authentication failed", "Wrong router username/password for the MAC session"}},
      {"OX-106",
       {"No IP after MAC bootstrap",
        "The unit's uplink has no DHCP \u2014 plug ether1 into a network with DHCP, or set a "
        "static IP via WinBox"}},
      {"OX-200", {"Firmware too old", "Upgrade RouterOS to >= 7.19 (System > RouterOS > Check for updates)"}},
      {"OX-201", {"Wireless package missing", "Reinstall the wireless package or reset the unit"}},
      {"OX-202",
       {"Config apply rejected by router",
        "See detail \u2014 usually a name clash; factory reset and retry"}},
      {"OX-203", {"Wireless scan failed", "Radio busy or misconfigured \u2014 reset and retry"}},
      {"OX-300", {"Pair code unknown", "Re-create the session in the portal and use the new code"}},
      {"OX-301",
       {"Pair code expired or already used",
        "Codes live 15 minutes and are single-use \u2014 mint a new one"}},
      {"OX-302",
       {"Portal unreachable", "Check the notebook's internet (WiFi up?) and DNS for " + portal_host()}},
      {"OX-303", {"Publish failed on portal", "Retry; if it persists check the portal status page"}},
      {"OX-400", {"Tunnel handshake not seen", "Watchdog will retry; check hub status in the portal"}},
      {"OX-401",
       {"MTU black hole suspected", "Ping works but tools hang \u2014 drop MTU to 1280 and retest"}},
      {"OX-410",
       {"Internet test required before onboarding",
        "Run 'Test internet' in Connectivity setup \u2014 it must pass before the unit can be "
        "onboarded"}},
      {"OX-500",
       {"USB modem not detected", "Re-seat the dongle; check OTG cable; power via Y-cable/powered hub"}},
      {"OX-501",
       {"Modem power insufficient", "Use an OTG+charge Y-cable or powered USB hub (modem needs ~700mA)"}},
      {"OX-502",
       {"SIM / registration failure", "Check SIM is inserted, has data, and is registered on the network"}},
      {"OX-503", {"No data bearer", "Signal too weak or APN wrong \u2014 check RSSI in the status panel"}},
  };
}

}  // namespace

const std::map<std::string, FaultText>& OX_CODES() {
  static const auto& table = *new std::map<std::string, FaultText>(build_table());
  return table;
}

Json ox(const std::string& code, const std::string& detail) {
  const auto& table = OX_CODES();
  auto it = table.find(code);
  Json f = Json::object();
  f["code"] = code;
  f["label"] = it != table.end() ? it->second.label : std::string("Unknown fault");
  f["fix"] = it != table.end() ? it->second.fix : std::string("Contact support");
  f["detail"] = detail;
  return f;
}

std::string detect_unit(const std::string& board_name, const std::string& model) {
  const std::string joined = lower(board_name + " " + model);
  if (joined.find("knot") != std::string::npos) return "knot";
  if (joined.find("map") != std::string::npos && joined.find("lite") == std::string::npos) return "map";
  return "";
}

}  // namespace ombrix

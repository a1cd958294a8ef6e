#pragma once
// The two bench-notebook problems the agent can fix on Windows: the firewall
// dropping discovery and MAC-Telnet datagrams, and a cable adapter without an
// address in the RouterOS factory subnet. The commands are fixed texts; nothing
// an operator types ever goes into them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentlib/run_tool.h"
#include "core/json_text.h"

namespace ombrix {

inline constexpr const char* FW_DISCOVERY_RULE =
    "netsh advfirewall firewall add rule name=\"Ombrix Agent Discovery\" dir=in action=allow protocol=UDP "
    "localport=5678";
inline constexpr const char* FW_MACTELNET_RULE =
    "netsh advfirewall firewall add rule name=\"Ombrix Agent MAC-Telnet\" dir=in action=allow protocol=UDP "
    "localport=20561";
inline constexpr const char* LINK_FIX_COMMAND =
    "netsh interface ip add address name=\"Ethernet\" 192.168.88.50 255.255.255.0";

// PowerShell commands that start the fixes behind the elevation prompt; both
// rules go through one prompt and "&" adds the second even if the first fails.
// Built from the commands above, so the elevated fix can never drift from them.
inline const std::string& FW_ALLOW_POWERSHELL =
    *new std::string(std::string("Start-Process cmd -ArgumentList '/c ") + FW_DISCOVERY_RULE + " & " +
                     FW_MACTELNET_RULE + "' -Verb RunAs");
inline const std::string& LINK_FIX_POWERSHELL =
    *new std::string(std::string("Start-Process netsh -ArgumentList '") +
                     (LINK_FIX_COMMAND + std::string_view("netsh ").size()) + "' -Verb RunAs");

inline constexpr const char* FW_ALLOW_PROMPT = "UAC prompt sent - click Yes, then rescan";
inline constexpr const char* LINK_FIX_PROMPT =
    "UAC prompt sent \xE2\x80\x94 click Yes, wait 3s, retry Connect";

inline constexpr double FW_READ_LIMIT = 6.0;
inline constexpr double FW_CHANGE_LIMIT = 10.0;

// {"checked", "profiles_on"}: which firewall profiles are on (Domain, Private,
// Public, in that order). On Windows read from the firewall's own interface,
// so the answer does not depend on the system's language.
Json windows_firewall_state();
// Both rules, discovery first, joined by one line feed. On Windows they are
// scoped to the agent's own program file.
std::string fw_allow_command();
// Starts both rules elevated: {"ok": true, "prompt"} or a failure with "command".
// On Windows the elevation prompt belongs to `parent_window` (an HWND, or
// null), and nothing is asked when the agent's rules are already in place.
Json request_fw_allow(void* parent_window = nullptr);
// Adds the discovery rule directly (works only when the agent is elevated).
Json firewall_allow_discovery();
// On Windows the adapter is the one facing the unit, named by its index.
std::string fix_notebook_link_command();
// Starts the link fix elevated, for the adapter facing the unit.
Json request_fix_notebook_link(void* parent_window = nullptr);

// The elevated half of the fixes on Windows: the agent's program started
// through the elevation prompt with one of these flags does the change itself
// and ends with status 0 on success. Returns -1 when `args` asks for neither.
inline constexpr const char* ADD_FIREWALL_RULES_FLAG = "--add-firewall-rules";
inline constexpr const char* ADD_LINK_ADDRESS_FLAG = "--add-link-address";
int run_elevated_fix(const std::vector<std::string>& args);

// The agent's rules: name and local UDP port.
struct AgentRule {
  const char* name;
  int port;
};
inline constexpr AgentRule AGENT_RULES[] = {{"Ombrix Agent Discovery", 5678},
                                            {"Ombrix Agent MAC-Telnet", 20561}};

// What the firewall answers about one rule (one of the agent's, or any rule
// of the list when looking for what blocks the agent).
struct RuleSeen {
  std::string name;
  bool exists = false;
  bool enabled = false;
  bool inbound = false;
  bool allow = false;
  int protocol = 0;
  std::string local_ports;
  std::string program;  // empty: any program
  long profiles = 0;
};
// A rule is taken as ours only when it does exactly what the agent needs:
// enabled, inbound, allow, UDP on the rule's port, for the agent's program
// (compared without regard to case, as Windows does), on every profile.
bool rule_is_current(const RuleSeen& seen, const AgentRule& rule, const std::string& program);
// Whether a rule's LocalPorts text ("*", "Any", "5678", "5000-6000",
// "5678,20561") takes in `port`.
bool ports_cover(const std::string& local_ports, int port);
// Whether the agent's rule must be written (again): missing, not current, or
// present more than once under its name (a duplicate is removed, not left).
bool rule_needs_writing(const std::vector<RuleSeen>& rules, const AgentRule& rule,
                        const std::string& program);

// The firewall's settings that can make the agent's allow rules useless,
// as profile bit sets (1 Domain, 2 Private, 4 Public).
struct PolicySeen {
  long active = 0;               // profiles of the networks connected now (0: not known, take all)
  long firewall_on = 0;          // profiles with the firewall on
  long inbound_blocked = 0;      // "Block all incoming connections", whatever the rules say
  long local_rules_ignored = 0;  // Group Policy makes the firewall ignore rules made on the notebook
};
// Why the agent's rules admit nothing even when they are in place: a block
// rule that takes in the discovery or MAC-Telnet port for this program (a
// block rule wins over any allow rule), inbound traffic blocked as a whole,
// and local rules ignored by Group Policy. One operator's text each, none
// when the rules can work.
std::vector<std::string> firewall_findings(const std::vector<RuleSeen>& rules, const PolicySeen& policy,
                                           const std::string& program);

// One network adapter as the system lists it, for choosing the one facing
// the unit.
struct AdapterSeen {
  unsigned index = 0;
  std::string name;         // "Ethernet 2"
  std::string description;  // the driver's: "Intel(R) Ethernet Connection (7) I219-LM"
  bool up = false;
  bool ethernet = false;       // a wired (Ethernet) interface type
  bool hardware = false;       // the system counts it a hardware interface
  bool connector = false;      // it has a physical connector
  bool default_route = false;  // the internet goes out through it
};
// Hyper-V and WSL vEthernet, VirtualBox and VMware host-only, TAP, WireGuard
// and similar adapters: software, never the cable to a unit.
bool virtual_adapter(const AdapterSeen& a);
// The adapter facing the unit: among the wired hardware adapters that are up,
// the one on which a unit's discovery datagram arrived (`arrived_on`, 0 when
// none was heard), else the first without the default route, else the first.
// Nothing when no such adapter is up.
std::optional<unsigned> choose_unit_adapter(const std::vector<AdapterSeen>& adapters, unsigned arrived_on);

// The profiles switched on, in netsh's order.
std::vector<std::string> profiles_on_from(bool domain, bool private_on, bool public_on);
// The manual commands scoped to `program` (Windows).
std::string fw_allow_command_for(const std::string& program);
std::string link_fix_command_for(unsigned interface_index);

// ---- The decisions behind them, the same on every system ----

// Profile names switched on, from `netsh advfirewall show allprofiles state`.
std::vector<std::string> parse_firewall_profiles(const std::string& netsh_output);
// The state record for one run of netsh.
Json firewall_state_from(const ToolResult& run);
// The direct-run record for one run of the discovery rule.
Json direct_run_result(const ToolResult& run);
// The elevation record: `start_error` "" when PowerShell started.
Json elevation_result(const std::string& start_error, const std::string& prompt, const std::string& command);

}  // namespace ombrix

#include "agentlib/firewall.h"

#include <exception>
#include <regex>
#include <string_view>

#include "core/text.h"

namespace ombrix {

std::vector<std::string> parse_firewall_profiles(const std::string& out) {
  static const std::regex& state_line = *new std::regex(R"(^\s*state\s+(ON|OFF)\s*$)", std::regex::icase);
  std::vector<std::string> on;
  std::string profile;
  for (std::string_view text : lines_of(out)) {
    const std::string line(text);
    std::size_t heading = line.find("Profile Settings");
    if (heading != std::string::npos) {
      profile = trim(std::string_view(line).substr(0, heading));
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, state_line)) {
      // The word matched without regard to case: two letters is ON, three OFF.
      if (m[1].length() == 2) on.push_back(profile.empty() ? "profile" : profile);
    }
  }
  return on;
}

Json firewall_state_from(const ToolResult& run) {
  if (!run.completed()) return Json{{"checked", false}, {"profiles_on", Json::array()}};
  return Json{{"checked", true}, {"profiles_on", parse_firewall_profiles(run.out)}};
}

Json direct_run_result(const ToolResult& run) {
  if (!run.completed())
    return Json{{"ok", false}, {"command", FW_DISCOVERY_RULE}, {"error", cut_chars(run.error, 200)}};
  if (run.exit_code == 0 && run.out.find("Ok") != std::string::npos) return Json{{"ok", true}};
  // netsh explains a refusal on standard output; blank error output says nothing.
  std::string why = trim(run.err);
  if (why.empty()) why = trim(run.out);
  return Json{{"ok", false}, {"command", FW_DISCOVERY_RULE}, {"error", cut_chars(why, 200)}};
}

Json elevation_result(const std::string& start_error, const std::string& prompt, const std::string& command) {
  if (start_error.empty()) return Json{{"ok", true}, {"prompt", prompt}};
  return Json{{"ok", false}, {"error", cut_chars(start_error, 150)}, {"command", command}};
}

bool rule_is_current(const RuleSeen& seen, const AgentRule& rule, const std::string& program) {
  // Domain, private and public: a bench cable is usually an unidentified,
  // hence public, network.
  constexpr long EVERY_PROFILE = 0x7;
  return seen.exists && seen.enabled && seen.inbound && seen.allow && seen.protocol == 17 &&
         seen.local_ports == std::to_string(rule.port) && !program.empty() &&
         lower(seen.program) == lower(program) && (seen.profiles & EVERY_PROFILE) == EVERY_PROFILE;
}

bool ports_cover(const std::string& local_ports, int port) {
  std::string_view rest(local_ports);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string item = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item == "*" || item == "any") return true;
    const std::size_t dash = item.find('-');
    try {
      std::size_t used = 0;
      if (dash == std::string::npos) {
        if (std::stoi(item, &used) == port && used == item.size()) return true;
      } else {
        const int low = std::stoi(item.substr(0, dash)), high = std::stoi(item.substr(dash + 1));
        if (low <= port && port <= high) return true;
      }
    } catch (const std::exception&) {
      // A keyword (RPC, IPHTTPS, ...) names no UDP port of ours.
    }
  }
  return false;
}

bool rule_needs_writing(const std::vector<RuleSeen>& rules, const AgentRule& rule,
                        const std::string& program) {
  int named = 0;
  bool current = false;
  for (const RuleSeen& r : rules) {
    if (r.name != rule.name) continue;
    ++named;
    current = rule_is_current(r, rule, program);
  }
  return named != 1 || !current;
}

namespace {

constexpr long EVERY_PROFILE = 0x7;

std::string profile_names(long profiles) {
  std::vector<std::string> names = profiles_on_from(profiles & 1, profiles & 2, profiles & 4);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out + (names.size() == 1 ? " profile" : " profiles");
}

}  // namespace

std::vector<std::string> firewall_findings(const std::vector<RuleSeen>& rules, const PolicySeen& policy,
                                           const std::string& program) {
  // Only the profiles of the networks connected now decide; the firewall's
  // settings on a profile that is off do nothing.
  const long active =
      (policy.active != 0 ? policy.active : EVERY_PROFILE) & policy.firewall_on & EVERY_PROFILE;
  std::vector<std::string> found;
  if (active == 0) return found;
  if (const long ignored = policy.local_rules_ignored & active; ignored != 0)
    found.push_back(
        "Group Policy makes the firewall ignore rules made on this notebook (" + profile_names(ignored) +
        ") - the agent's rules have no effect: ask the IT department to allow inbound UDP 5678 and "
        "20561");
  if (const long blocked = policy.inbound_blocked & active; blocked != 0)
    found.push_back("the firewall blocks all incoming connections (" + profile_names(blocked) +
                    ") - no allow rule helps: switch off \"Block all incoming connections\"");
  for (const RuleSeen& r : rules) {
    const bool udp = r.protocol == 17 || r.protocol == 256;  // 256: any protocol
    const bool ours = r.program.empty() || (!program.empty() && lower(r.program) == lower(program));
    if (!r.enabled || !r.inbound || r.allow || !udp || !ours || (r.profiles & active) == 0) continue;
    std::string ports;
    for (const AgentRule& a : AGENT_RULES) {
      if (!ports_cover(r.local_ports, a.port)) continue;
      ports += (ports.empty() ? "UDP " : " and ") + std::to_string(a.port);
    }
    if (ports.empty()) continue;
    found.push_back("the firewall rule \"" + r.name + "\" blocks inbound " + ports +
                    " (a block rule wins over the agent's allow rules) - disable or remove it");
  }
  return found;
}

bool virtual_adapter(const AdapterSeen& a) {
  static const char* const SOFTWARE[] = {
      "hyper-v", "vethernet", "virtualbox", "vmware", "vmnet",    "tap-",    "tap0901", "wintun", "wireguard",
      "openvpn", "zerotier",  "tailscale",  "npcap",  "loopback", "virtual", "docker",  "vpn"};
  const std::string text = lower(a.name + " " + a.description);
  for (const char* word : SOFTWARE)
    if (text.find(word) != std::string::npos) return true;
  return !a.hardware || !a.connector;
}

std::optional<unsigned> choose_unit_adapter(const std::vector<AdapterSeen>& adapters, unsigned arrived_on) {
  std::vector<const AdapterSeen*> wired;
  for (const AdapterSeen& a : adapters)
    if (a.up && a.ethernet && !virtual_adapter(a)) wired.push_back(&a);
  if (wired.empty()) return std::nullopt;
  if (arrived_on != 0)
    for (const AdapterSeen* a : wired)
      if (a->index == arrived_on) return a->index;
  for (const AdapterSeen* a : wired)
    if (!a->default_route) return a->index;
  // A notebook on the cable alone routes everything through it.
  return wired.front()->index;
}

std::vector<std::string> profiles_on_from(bool domain, bool private_on, bool public_on) {
  std::vector<std::string> on;
  if (domain) on.push_back("Domain");
  if (private_on) on.push_back("Private");
  if (public_on) on.push_back("Public");
  return on;
}

std::string fw_allow_command_for(const std::string& program) {
  std::string out;
  for (const AgentRule& r : AGENT_RULES) {
    if (!out.empty()) out += "\n";
    out += std::string("netsh advfirewall firewall add rule name=\"") + r.name +
           "\" dir=in action=allow protocol=UDP localport=" + std::to_string(r.port) + " program=\"" +
           program + "\" profile=any";
  }
  return out;
}

std::string link_fix_command_for(unsigned interface_index) {
  return "netsh interface ipv4 add address name=" + std::to_string(interface_index) +
         " address=192.168.88.50 mask=255.255.255.0";
}

#ifndef _WIN32

// Only the Windows Firewall and Windows adapter names are handled; elsewhere
// there is nothing to read or change.
Json windows_firewall_state() { return Json{{"checked", false}, {"profiles_on", Json::array()}}; }

std::string fw_allow_command() { return std::string(FW_DISCOVERY_RULE) + "\n" + FW_MACTELNET_RULE; }

std::string fix_notebook_link_command() { return LINK_FIX_COMMAND; }

Json request_fw_allow(void*) {
  return Json{{"ok", false}, {"note", "windows only"}, {"command", fw_allow_command()}};
}

Json firewall_allow_discovery() { return Json{{"ok", true}, {"note", "not windows - nothing to do"}}; }

Json request_fix_notebook_link(void*) {
  return Json{{"ok", false}, {"note", "windows only"}, {"command", fix_notebook_link_command()}};
}

int run_elevated_fix(const std::vector<std::string>&) { return -1; }

#endif  // !_WIN32

}  // namespace ombrix

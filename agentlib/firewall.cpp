#include "agentlib/firewall.h"

#include <regex>
#include <string_view>

#include "core/text.h"

namespace ombrix {

std::vector<std::string> parse_firewall_profiles(const std::string& out) {
  static const std::regex state_line(R"(^\s*state\s+(ON|OFF)\s*$)", std::regex::icase);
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

// The firewall and link fixes: reading netsh's state output, deciding the
// outcome of a direct run and of an elevated start, the fixed commands, and
// what the operations answer on a system other than Windows.
#include <gtest/gtest.h>

#include "agentlib/firewall.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace ombrix;

namespace {

ToolResult finished(int code, std::string out, std::string err = "") {
  ToolResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

const char* NETSH_ENGLISH =
    "\r\nDomain Profile Settings: \r\n"
    "----------------------------------------------------------------------\r\n"
    "State                                 ON\r\n\r\n"
    "Private Profile Settings: \r\n"
    "----------------------------------------------------------------------\r\n"
    "State                                 OFF\r\n\r\n"
    "Public Profile Settings: \r\n"
    "----------------------------------------------------------------------\r\n"
    "State                                 ON\r\n"
    "Ok.\r\n\r\n";

}  // namespace

TEST(FirewallState, NetshOutputTable) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    List on;
  };
  const Case cases[] = {
      {"three profiles, Private off", NETSH_ENGLISH, {"Domain", "Public"}},
      {"state before any heading", "State ON\nDomain Profile Settings:\nState OFF\n", {"profile"}},
      {"trailing blanks still count", "Public Profile Settings:\n  State   ON   \t\n", {"Public"}},
      {"another word after ON does not", "Public Profile Settings:\nState ON (GPO)\n", {}},
      {"lower case counts", "Public Profile Settings:\nstate on\n", {"Public"}},
      {"heading text is trimmed", "   Domain Profile Settings: \nState ON\n", {"Domain"}},
      {"a heading line is not read as a state", "Domain Profile Settings: State ON\nState ON\n", {"Domain"}},
      {"another language matches nothing",
       "Domänenprofil-Einstellungen:\nStatus                                EIN\n",
       {}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_firewall_profiles(c.text), c.on) << c.what;
}

TEST(FirewallState, RecordFromTheRun) {
  EXPECT_EQ(dumps(firewall_state_from(finished(0, NETSH_ENGLISH))),
            R"({"checked": true, "profiles_on": ["Domain", "Public"]})");
  EXPECT_EQ(dumps(firewall_state_from(finished(0, "nothing useful"))),
            R"({"checked": true, "profiles_on": []})");

  ToolResult missing;
  missing.error = "could not start netsh: No such file or directory";
  EXPECT_EQ(dumps(firewall_state_from(missing)), R"({"checked": false, "profiles_on": []})");
  ToolResult slow = finished(-1, NETSH_ENGLISH);
  slow.timed_out = true;
  EXPECT_EQ(dumps(firewall_state_from(slow)), R"({"checked": false, "profiles_on": []})");
}

TEST(FirewallFix, DirectRunOutcomesTable) {
  const std::string rule = FW_DISCOVERY_RULE;
  ToolResult timed_out;
  timed_out.started = true;
  timed_out.timed_out = true;
  timed_out.error = "cmd timed out after 10 seconds";
  ToolResult not_started;
  not_started.error = std::string("could not start cmd: ") + std::string(300, 'e');

  struct Case {
    const char* what;
    ToolResult run;
    Json expect;
  };
  const Case cases[] = {
      {"Ok with status 0", finished(0, "Ok.\r\n\r\n"), Json{{"ok", true}}},
      {"status 0 without Ok",
       finished(0, "The requested operation requires elevation (Run as administrator).\r\n"),
       Json{{"ok", false},
            {"command", rule},
            {"error", "The requested operation requires elevation (Run as administrator)."}}},
      {"lower-case ok is not Ok", finished(0, "ok\n"),
       Json{{"ok", false}, {"command", rule}, {"error", "ok"}}},
      {"Ok with a failure status", finished(1, "Ok.\n", "  access denied \n"),
       Json{{"ok", false}, {"command", rule}, {"error", "access denied"}}},
      {"blank error output falls back to the output", finished(1, " refused \n", " \r\n"),
       Json{{"ok", false}, {"command", rule}, {"error", "refused"}}},
      {"long output cut to 200", finished(1, std::string(500, 'x')),
       Json{{"ok", false}, {"command", rule}, {"error", std::string(200, 'x')}}},
      {"time limit passed", timed_out,
       Json{{"ok", false}, {"command", rule}, {"error", "cmd timed out after 10 seconds"}}},
      {"shell not started", not_started,
       Json{{"ok", false}, {"command", rule}, {"error", not_started.error.substr(0, 200)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(direct_run_result(c.run)), dumps(c.expect)) << c.what;
}

#ifndef _WIN32
TEST(FirewallFix, DirectRunThroughARealShell) {
  // The same decisions on a real run of the system's shell.
  EXPECT_EQ(direct_run_result(run_shell_line("echo Ok.", FW_CHANGE_LIMIT))["ok"], true);
  Json r = direct_run_result(run_shell_line("echo 'no rights' >&2; exit 1", FW_CHANGE_LIMIT));
  EXPECT_EQ(r["error"], "no rights");
  r = direct_run_result(run_shell_line("sleep 5", 0.3));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "/bin/sh timed out after 0.3 seconds");
}
#endif

TEST(FirewallFix, ElevationOutcomes) {
  EXPECT_EQ(dumps(elevation_result("", FW_ALLOW_PROMPT, fw_allow_command())),
            R"({"ok": true, "prompt": "UAC prompt sent - click Yes, then rescan"})");
  const std::string long_error = "could not start powershell: " + std::string(200, 'z');
  const std::string command = fix_notebook_link_command();
  Json r = elevation_result(long_error, LINK_FIX_PROMPT, command);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], long_error.substr(0, 150));
  EXPECT_EQ(r["command"], command);
  EXPECT_EQ(std::string(r.begin().key()), "ok");
}

#ifndef _WIN32
TEST(FirewallFix, FixedCommandLines) {
  EXPECT_EQ(
      fw_allow_command(),
      "netsh advfirewall firewall add rule name=\"Ombrix Agent Discovery\" dir=in action=allow protocol=UDP "
      "localport=5678\n"
      "netsh advfirewall firewall add rule name=\"Ombrix Agent MAC-Telnet\" dir=in action=allow protocol=UDP "
      "localport=20561");
  EXPECT_EQ(fix_notebook_link_command(),
            "netsh interface ip add address name=\"Ethernet\" 192.168.88.50 255.255.255.0");
  EXPECT_EQ(
      std::string(FW_ALLOW_POWERSHELL),
      "Start-Process cmd -ArgumentList '/c netsh advfirewall firewall add rule name=\"Ombrix Agent "
      "Discovery\" dir=in action=allow protocol=UDP localport=5678 & netsh advfirewall firewall add rule "
      "name=\"Ombrix Agent MAC-Telnet\" dir=in action=allow protocol=UDP localport=20561' -Verb RunAs");
  EXPECT_EQ(std::string(LINK_FIX_POWERSHELL),
            "Start-Process netsh -ArgumentList 'interface ip add address name=\"Ethernet\" 192.168.88.50 "
            "255.255.255.0' -Verb RunAs");
  EXPECT_EQ(std::string(LINK_FIX_PROMPT), "UAC prompt sent \xE2\x80\x94 click Yes, wait 3s, retry Connect");
}
#endif

#ifndef _WIN32
TEST(FirewallFix, NothingToDoOutsideWindows) {
  EXPECT_EQ(dumps(windows_firewall_state()), R"({"checked": false, "profiles_on": []})");
  EXPECT_EQ(dumps(firewall_allow_discovery()), R"({"ok": true, "note": "not windows - nothing to do"})");
  Json r = request_fw_allow();
  EXPECT_EQ(dumps(r), dumps(Json{{"ok", false}, {"note", "windows only"}, {"command", fw_allow_command()}}));
  r = request_fix_notebook_link();
  EXPECT_EQ(dumps(r),
            dumps(Json{{"ok", false}, {"note", "windows only"}, {"command", fix_notebook_link_command()}}));
}
#endif

TEST(FirewallRules, OnlyAnExactRuleForTheAgentCounts) {
  const std::string program = "C:\\Tools\\OmbrixAgent\\ombrix-agent.exe";
  const AgentRule& discovery = AGENT_RULES[0];
  RuleSeen good;
  good.exists = good.enabled = good.inbound = good.allow = true;
  good.protocol = 17;
  good.local_ports = "5678";
  good.program = program;
  good.profiles = 0x7fffffff;
  struct Case {
    const char* what;
    void (*change)(RuleSeen&);
    bool current;
  };
  const Case cases[] = {
      {"the rule as the agent makes it", [](RuleSeen&) {}, true},
      {"program path in other case",
       [](RuleSeen& r) { r.program = "c:\\tools\\ombrixagent\\OMBRIX-AGENT.EXE"; }, true},
      {"all three profiles named", [](RuleSeen& r) { r.profiles = 0x7; }, true},
      {"missing", [](RuleSeen& r) { r.exists = false; }, false},
      {"switched off", [](RuleSeen& r) { r.enabled = false; }, false},
      {"outbound", [](RuleSeen& r) { r.inbound = false; }, false},
      {"blocking", [](RuleSeen& r) { r.allow = false; }, false},
      {"TCP", [](RuleSeen& r) { r.protocol = 6; }, false},
      {"another port", [](RuleSeen& r) { r.local_ports = "20561"; }, false},
      {"any program (the old, wide rule)", [](RuleSeen& r) { r.program = ""; }, false},
      {"another copy of the agent",
       [](RuleSeen& r) { r.program = "C:\\Users\\op\\Downloads\\ombrix-agent.exe"; }, false},
      {"the public profile left out", [](RuleSeen& r) { r.profiles = 0x3; }, false},
  };
  for (const auto& c : cases) {
    RuleSeen seen = good;
    c.change(seen);
    EXPECT_EQ(rule_is_current(seen, discovery, program), c.current) << c.what;
  }
  EXPECT_FALSE(rule_is_current(good, discovery, "")) << "an unknown program path matches nothing";
}

TEST(FirewallRules, ProfilesAndScopedCommands) {
  using List = std::vector<std::string>;
  EXPECT_EQ(profiles_on_from(true, false, true), (List{"Domain", "Public"}));
  EXPECT_EQ(profiles_on_from(false, false, false), List{});
  EXPECT_EQ(profiles_on_from(true, true, true), (List{"Domain", "Private", "Public"}));

  EXPECT_EQ(
      fw_allow_command_for("C:\\Program Files\\Ombrix\\ombrix-agent.exe"),
      "netsh advfirewall firewall add rule name=\"Ombrix Agent Discovery\" dir=in action=allow protocol=UDP "
      "localport=5678 program=\"C:\\Program Files\\Ombrix\\ombrix-agent.exe\" profile=any\n"
      "netsh advfirewall firewall add rule name=\"Ombrix Agent MAC-Telnet\" dir=in action=allow protocol=UDP "
      "localport=20561 program=\"C:\\Program Files\\Ombrix\\ombrix-agent.exe\" profile=any");
  EXPECT_EQ(link_fix_command_for(17),
            "netsh interface ipv4 add address name=17 address=192.168.88.50 mask=255.255.255.0");
  EXPECT_EQ(run_elevated_fix({"--simulate"}), -1) << "only the two fix flags start a fix";
}

#ifdef _WIN32
TEST(FirewallRules, WindowsReadsTheFirewallAndScopesToThisProgram) {
  // The firewall's own interface answers (under wine as on Windows); the
  // profile names never depend on the system's language.
  Json state = windows_firewall_state();
  ASSERT_TRUE(state["checked"].is_boolean());
  for (const auto& p : state["profiles_on"])
    EXPECT_TRUE(p == "Domain" || p == "Private" || p == "Public") << dumps(state);

  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string program = narrow(std::wstring(self, n));
  EXPECT_EQ(fw_allow_command(), fw_allow_command_for(program));
  // A malformed elevated request changes nothing and says so.
  EXPECT_EQ(run_elevated_fix({ADD_LINK_ADDRESS_FLAG, "12; del"}), 2);
  EXPECT_EQ(run_elevated_fix({ADD_LINK_ADDRESS_FLAG}), -1);
}
#endif

// ---- What makes the agent's rules useless, read from recorded firewall answers ----

namespace {

const std::string AGENT_EXE = "C:\\Tools\\OmbrixAgent\\ombrix-agent.exe";

RuleSeen recorded_rule(const std::string& name, bool allow, int protocol, const std::string& ports,
                       const std::string& program, long profiles = 0x7fffffff) {
  RuleSeen r;
  r.name = name;
  r.exists = r.enabled = r.inbound = true;
  r.allow = allow;
  r.protocol = protocol;
  r.local_ports = ports;
  r.program = program;
  r.profiles = profiles;
  return r;
}

}  // namespace

TEST(FirewallRules, PortListsAsTheFirewallWritesThem) {
  struct Case {
    const char* ports;
    int port;
    bool covered;
  };
  const Case cases[] = {
      {"5678", 5678, true},        {"5679", 5678, false},      {"*", 20561, true},
      {"Any", 5678, true},         {"5000-6000", 5678, true},  {"5000-5677", 5678, false},
      {"80,443,5678", 5678, true}, {"80, 20561", 20561, true}, {"RPC", 5678, false},
      {"", 5678, false},           {"56789", 5678, false},     {"5678abc", 5678, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ports_cover(c.ports, c.port), c.covered) << c.ports << " " << c.port;
}

TEST(FirewallRules, ADuplicateOrStaleAgentRuleIsWrittenAgain) {
  const AgentRule& discovery = AGENT_RULES[0];
  const RuleSeen ours = recorded_rule("Ombrix Agent Discovery", true, 17, "5678", AGENT_EXE);
  const RuleSeen other = recorded_rule("Core Networking - DHCP", true, 17, "68", "");
  RuleSeen wide = ours;
  wide.program = "";
  struct Case {
    const char* what;
    std::vector<RuleSeen> rules;
    bool write;
  };
  const Case cases[] = {
      {"exactly one current rule", {other, ours}, false},
      {"none", {other}, true},
      {"the same rule twice", {ours, other, ours}, true},
      {"a current rule beside an older wide one", {wide, ours}, true},
      {"only the older wide one", {wide}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_needs_writing(c.rules, discovery, AGENT_EXE), c.write) << c.what;
}

TEST(FirewallRules, BlockRulesAndPolicyThatDefeatTheAgentsRules) {
  const RuleSeen ours = recorded_rule("Ombrix Agent Discovery", true, 17, "5678", AGENT_EXE);
  PolicySeen on;  // a notebook on a public network, firewall on everywhere
  on.active = 4;
  on.firewall_on = 7;
  struct Case {
    const char* what;
    std::vector<RuleSeen> rules;
    PolicySeen policy;
    std::vector<std::string> findings;
  };
  auto with = [&](auto change) {
    PolicySeen p = on;
    change(p);
    return p;
  };
  auto blocked = [](RuleSeen r) {
    r.allow = false;
    return r;
  };
  const Case cases[] = {
      {"only the agent's allow rule", {ours}, on, {}},
      {"a block rule on the agent's program, any port",
       {ours, blocked(recorded_rule("ombrix-agent.exe", true, 17, "*", AGENT_EXE))},
       on,
       {"the firewall rule \"ombrix-agent.exe\" blocks inbound UDP 5678 and 20561 (a block rule wins over "
        "the "
        "agent's allow rules) - disable or remove it"}},
      {"a block rule on the program in other case, any protocol",
       {blocked(recorded_rule("Block agent", true, 256, "*", "c:\\tools\\ombrixagent\\OMBRIX-AGENT.exe"))},
       on,
       {"the firewall rule \"Block agent\" blocks inbound UDP 5678 and 20561 (a block rule wins over the "
        "agent's "
        "allow rules) - disable or remove it"}},
      {"a block rule on the discovery port for every program",
       {ours, blocked(recorded_rule("No MNDP", true, 17, "5600-5700", ""))},
       on,
       {"the firewall rule \"No MNDP\" blocks inbound UDP 5678 (a block rule wins over the agent's allow "
        "rules) - "
        "disable or remove it"}},
      {"a block rule on another program",
       {blocked(recorded_rule("Other", true, 17, "*", "C:\\x\\y.exe"))},
       on,
       {}},
      {"a block rule on TCP only", {blocked(recorded_rule("TCP", true, 6, "5678", ""))}, on, {}},
      {"a block rule on another port", {blocked(recorded_rule("DNS", true, 17, "53", ""))}, on, {}},
      {"a switched-off block rule",
       {[&] {
         RuleSeen r = blocked(recorded_rule("Off", true, 17, "5678", ""));
         r.enabled = false;
         return r;
       }()},
       on,
       {}},
      {"an outbound block rule",
       {[&] {
         RuleSeen r = blocked(recorded_rule("Out", true, 17, "5678", ""));
         r.inbound = false;
         return r;
       }()},
       on,
       {}},
      {"a block rule for the domain profile while on a public network",
       {blocked(recorded_rule("Domain only", true, 17, "5678", "", 1))},
       on,
       {}},
      {"Group Policy ignores local rules on the public profile",
       {ours},
       with([](PolicySeen& p) { p.local_rules_ignored = 4; }),
       {"Group Policy makes the firewall ignore rules made on this notebook (Public profile) - the agent's "
        "rules "
        "have no effect: ask the IT department to allow inbound UDP 5678 and 20561"}},
      {"Group Policy on a profile not connected now",
       {ours},
       with([](PolicySeen& p) { p.local_rules_ignored = 1; }),
       {}},
      {"all inbound blocked on two connected profiles",
       {ours},
       with([](PolicySeen& p) {
         p.active = 6;
         p.inbound_blocked = 7;
       }),
       {"the firewall blocks all incoming connections (Private and Public profiles) - no allow rule helps: "
        "switch "
        "off \"Block all incoming connections\""}},
      {"the firewall off: nothing blocks",
       {blocked(recorded_rule("No MNDP", true, 17, "5678", ""))},
       with([](PolicySeen& p) {
         p.firewall_on = 0;
         p.local_rules_ignored = 7;
       }),
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(firewall_findings(c.rules, c.policy, AGENT_EXE), c.findings) << c.what;
}

TEST(LinkFix, TheAdapterFacingTheUnit) {
  // Adapters as a Windows 11 notebook with WSL, VirtualBox and a VPN lists
  // them, in the system's order.
  auto adapter = [](unsigned index, const char* name, const char* description, bool hardware,
                    bool route = false) {
    AdapterSeen a;
    a.index = index;
    a.name = name;
    a.description = description;
    a.up = a.ethernet = true;
    a.hardware = a.connector = hardware;
    a.default_route = route;
    return a;
  };
  const AdapterSeen wsl = adapter(41, "vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", false);
  const AdapterSeen hyperv =
      adapter(27, "vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter #2", false);
  const AdapterSeen vbox = adapter(9, "Ethernet 3", "VirtualBox Host-Only Ethernet Adapter", true);
  const AdapterSeen vmware =
      adapter(15, "VMware Network Adapter VMnet1", "VMware Virtual Ethernet Adapter for VMnet1", true);
  const AdapterSeen tap = adapter(22, "Ethernet 4", "TAP-Windows Adapter V9", true);
  const AdapterSeen onboard = adapter(12, "Ethernet", "Intel(R) Ethernet Connection (7) I219-LM", true);
  const AdapterSeen dock = adapter(18, "Ethernet 2", "Realtek USB GbE Family Controller", true);
  AdapterSeen wifi = adapter(7, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", true, true);
  wifi.ethernet = false;
  AdapterSeen unplugged = onboard;
  unplugged.up = false;
  AdapterSeen dock_routed = dock;
  dock_routed.default_route = true;

  struct Case {
    const char* what;
    std::vector<AdapterSeen> adapters;
    unsigned arrived_on;
    std::optional<unsigned> chosen;
  };
  const Case cases[] = {
      {"virtual adapters listed first are passed over",
       {wsl, hyperv, vbox, vmware, tap, wifi, onboard},
       0,
       12},
      {"only virtual adapters and WiFi: none", {wsl, vbox, vmware, tap, wifi}, 0, std::nullopt},
      {"the adapter a unit was heard on wins over the first", {wifi, onboard, dock}, 18, 18},
      {"heard on a virtual adapter: not taken", {wsl, wifi, onboard}, 41, 12},
      {"heard on WiFi: the cable adapter still", {wifi, dock}, 7, 18},
      {"heard on an adapter gone since: the first without the default route", {wifi, onboard, dock}, 99, 12},
      {"unplugged onboard port, USB dock on the cable", {unplugged, dock, wifi}, 0, 18},
      {"the cable alone carries the default route", {dock_routed, wifi}, 0, 18},
      {"nothing up", {unplugged}, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_unit_adapter(c.adapters, c.arrived_on), c.chosen) << c.what;
}

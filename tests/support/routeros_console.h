#pragma once
// A RouterOS 7 console for the fake MAC-Telnet unit (support/fake_mactelnet.h):
// it reads the raw input stream key by key and answers the way a unit's
// console does.
//
// - Right after the login: the banner, then on a factory-fresh unit the
//   licence question "[Y/n]" (a single key answers it; Enter alone does
//   nothing), then the forced password change ("new password> ", "repeat new
//   password> ", typed without echo; Ctrl-C leaves it unchanged), then the
//   prompt. A unit that is set up shows the prompt straight away.
// - At the prompt, a typed line is echoed with syntax colours, and Enter runs
//   it: its output follows on the next line, then a fresh prompt. Ctrl-C
//   drops the typed line and draws a fresh prompt.
// - The prompt comes with the cursor sequences a console sends
//   (ESC [ ? 2 5 l, ESC [ 9 9 9 9 B) and "[user@identity] > ".
// - Only the commands a unit knows are accepted, each with RouterOS's own
//   refusals: "bad command name" for an unknown menu or command, "expected
//   end of command" for an unknown argument, "input does not match any value
//   of interface", "failure: dhcp-client on that interface already exists",
//   "no such item" for place-before past the last rule or a set of a rule
//   number the last print did not show, "input does not match any value of
//   interface-list" for the WAN list on a unit without one. Rules are changed
//   by their number in the print ("set 3,5 in-interface-list=!WAN").
// - A DHCP client on an interface with a DHCP server becomes bound after a
//   while and adds its lease as a dynamic address, as RouterOS does.
//
// Answers go out in several datagrams (echo, output, prompt), and the prompt
// can be split across two, as on a real link.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_mactelnet.h"

namespace testsupport {

struct ConsoleUnit {
  std::string user = "admin";
  std::string identity = "MikroTik";
  bool factory_fresh = true;           // licence question and forced password change
  std::string board_name = "mAP 2nD";  // "" leaves the line out of the routerboard listing
  std::string model = "RBmAP2nD";
  std::vector<std::string> interfaces = {"ether1", "ether2", "wlan1", "bridge"};
  // Static addresses (CIDR) with their interface, in print order.
  std::vector<std::pair<std::string, std::string>> addresses = {{"192.168.88.1/24", "bridge"}};
  // DHCP clients present from the start (interface names).
  std::vector<std::string> dhcp_clients{};
  // The lease a DHCP server on ether1 hands out (CIDR), or "" for no server
  // on that cable; it is bound this long after the client is added.
  std::string ether1_lease{};
  double bind_after_s = 0.0;
  // Input firewall rules present from the start, as typed after "add"; a
  // factory-fresh unit has its defconf rules.
  std::vector<std::string> filter_rules = {
      "chain=input action=accept connection-state=established,related,untracked comment=\"defconf: accept "
      "established,related,untracked\"",
      "chain=input action=drop connection-state=invalid comment=\"defconf: drop invalid\"",
      "chain=input action=drop in-interface-list=!LAN comment=\"defconf: drop all not coming from LAN\""};
  // The factory WAN interface list; a unit set up without the default
  // configuration has none, and refuses a rule that names it.
  bool has_wan_list = true;
  bool split_prompt = false;      // the prompt in two datagrams
  double answer_delay_s = 0.002;  // time the console takes to answer a line
};

class RouterOsConsole {
 public:
  explicit RouterOsConsole(ConsoleUnit unit);

  // Hooks for FakeUnitOptions::after_login and ::console_input.
  std::vector<ConsoleStep> after_login();
  std::vector<ConsoleStep> input(const std::string& bytes);
  // Sets both hooks on `opts` (the console must outlive the unit).
  void attach(FakeUnitOptions& opts);

  struct State {
    std::vector<std::string> commands;  // lines run at the prompt, in order
    std::vector<std::string> refusals;  // error texts printed, in order
    bool licence_answered = false;
    bool password_changed = false;             // a new password was typed and repeated
    std::vector<std::string> typed_in_dialog;  // what was typed at the password prompts
    bool api_enabled = false;
    std::vector<std::string> dhcp_clients;  // interfaces
    std::vector<std::string> filter_rules;  // whole argument lists as typed, in rule order
  };
  State state() const;
  std::string prompt_text() const;  // "[admin@MikroTik] > "

 private:
  enum class Mode { Licence, NewPassword, RepeatPassword, Prompt };
  struct Dhcp {
    std::string interface;
    double added_at;
  };

  std::string prompt() const;  // with its cursor sequences
  std::vector<ConsoleStep> prompt_steps() const;
  std::vector<ConsoleStep> run(const std::string& line);
  std::string execute(const std::string& line);  // output of one command
  std::string address_rows() const;
  std::string dhcp_rows() const;
  std::string routerboard() const;
  std::optional<std::string> bound_lease(const Dhcp& d) const;

  mutable std::mutex mu_;
  ConsoleUnit unit_;
  Mode mode_;
  std::string typed_;   // the line being typed at the prompt
  std::string secret_;  // what was typed at "new password> "
  std::vector<Dhcp> dhcp_;
  State state_;
};

// What the agent types into a factory-fresh unit's console during a MAC
// bootstrap, each entry one payload: the licence question answered "n", the
// forced password change left with Ctrl-C (alone, without a carriage
// return), then the bootstrap's own lines, in order.
std::vector<std::string> factory_bootstrap_typing();

// Console lines one per line, quoted, for a failure message.
std::string joined(const std::vector<std::string>& lines);

}  // namespace testsupport

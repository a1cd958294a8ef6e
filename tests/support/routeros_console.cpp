#include "support/routeros_console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "support/wait.h"

namespace testsupport {

namespace {

const char* const kBanner =
    "\x1b[?25l\r\n\r\n\r\n\r\n"
    "  MMM      MMM       KKK                          TTTTTTTTTTT      KKK\r\n"
    "  MMMM    MMMM       KKK                          TTTTTTTTTTT      KKK\r\n"
    "  MMM MMMM MMM  III  KKK  KKK  RRRRRR     OOOOOO      TTT     III  KKK  KKK\r\n"
    "  MMM  MM  MMM  III  KKKKK     RRR  RRR  OOO  OOO     TTT     III  KKKKK\r\n"
    "  MMM      MMM  III  KKK KKK   RRRRRR    OOO  OOO     TTT     III  KKK KKK\r\n"
    "  MMM      MMM  III  KKK  KKK  RRR  RRR   OOOOOO      TTT     III  KKK  KKK\r\n"
    "\r\n"
    "  MikroTik RouterOS 7.19.2 (c) 1999-2025       https://www.mikrotik.com/\r\n"
    "\r\n";

const char* const kLicenceQuestion = "\r\nDo you want to see the software license? [Y/n]: ";
const char* const kLicenceText =
    "\r\nMIKROTIKLS MIKROTIK SOFTWARE END-USER LICENCE AGREEMENT\r\n"
    "(the text of the licence)\r\n";
const char* const kPasswordDialog = "\r\nChange your password\r\n\r\nnew password> ";
const char* const kRepeatPassword = "\r\nrepeat new password> ";

const char* const kServices[] = {"telnet", "ftp", "www", "ssh", "www-ssl", "api", "winbox", "api-ssl"};

ConsoleStep data_step(std::string text, double delay = 0) {
  ConsoleStep s;
  s.text = std::move(text);
  s.delay_s = delay;
  return s;
}

// The words of a console line with their 1-based columns; double quotes
// group blanks into a word and stay part of it, as typed.
struct Word {
  std::string text;
  int column;
};
std::vector<Word> words_of(const std::string& line) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool quoted = false;
    while (i < line.size() && (quoted || line[i] != ' ')) {
      if (line[i] == '"') quoted = !quoted;
      ++i;
    }
    out.push_back({line.substr(start, i - start), static_cast<int>(start) + 1});
  }
  return out;
}

std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

std::string at_column(const std::string& what, int column) {
  return what + " (line 1 column " + std::to_string(column) + ")";
}

// "10.77.1.2/24" -> network "10.77.1.0" and first host "10.77.1.1".
void network_of(const std::string& cidr, std::string& network, std::string& first_host) {
  unsigned a = 0, b = 0, c = 0, d = 0, plen = 32;
  std::sscanf(cidr.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &plen);
  const unsigned ip = (a << 24) | (b << 16) | (c << 8) | d;
  const unsigned mask = plen == 0 ? 0 : ~0u << (32 - plen);
  auto text = [](unsigned v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
  };
  network = text(ip & mask);
  first_host = text((ip & mask) + 1);
}

std::string row_number(std::size_t n, const char* flags) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%2zu %-2s", n, flags);
  return buf;
}

// Syntax colours around each word of the echo, as the console highlights
// what is typed.
std::string coloured(const std::string& typed) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < typed.size();) {
    if (typed[i] == ' ') {
      out += ' ';
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < typed.size() && typed[j] != ' ') ++j;
    out += first ? "\x1b[m\x1b[36m" : "\x1b[m\x1b[33m";
    out += typed.substr(i, j - i);
    out += "\x1b[m";
    first = false;
    i = j;
  }
  return out;
}

}  // namespace

RouterOsConsole::RouterOsConsole(ConsoleUnit unit)
    : unit_(std::move(unit)), mode_(unit_.factory_fresh ? Mode::Licence : Mode::Prompt) {
  for (const auto& ifname : unit_.dhcp_clients)
    dhcp_.push_back({ifname, -std::numeric_limits<double>::infinity()});
  state_.filter_rules = unit_.filter_rules;
}

void RouterOsConsole::attach(FakeUnitOptions& opts) {
  opts.username = unit_.user;
  opts.welcome_text = "";  // the console shows its own banner
  opts.after_login = [this] { return after_login(); };
  opts.console_input = [this](const std::string& bytes) { return input(bytes); };
}

std::string RouterOsConsole::prompt_text() const { return "[" + unit_.user + "@" + unit_.identity + "] > "; }

std::string RouterOsConsole::prompt() const { return "\x1b[?25l\x1b[9999B\r" + prompt_text(); }

std::vector<ConsoleStep> RouterOsConsole::prompt_steps() const {
  const std::string p = prompt();
  if (!unit_.split_prompt) return {data_step(p)};
  const std::size_t half = p.size() - 8;  // "[admin@Mik" | "roTik] > "
  return {data_step(p.substr(0, half)), data_step(p.substr(half), 0.01)};
}

std::vector<ConsoleStep> RouterOsConsole::after_login() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ConsoleStep> steps = {data_step(kBanner, unit_.answer_delay_s)};
  if (mode_ == Mode::Licence) {
    steps.push_back(data_step(kLicenceQuestion));
  } else {
    steps.push_back(data_step("\r\nPress F1 for help\r\n"));
    for (auto& s : prompt_steps()) steps.push_back(s);
  }
  return steps;
}

std::vector<ConsoleStep> RouterOsConsole::input(const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ConsoleStep> steps;
  std::string echo;  // what this datagram typed at the prompt, not yet shown
  auto flush_echo = [&] {
    if (!echo.empty()) steps.push_back(data_step(coloured(echo), unit_.answer_delay_s));
    echo.clear();
  };
  auto to_prompt = [&](std::string before) {
    mode_ = Mode::Prompt;
    typed_.clear();
    steps.push_back(data_step(std::move(before), unit_.answer_delay_s));
    for (auto& s : prompt_steps()) steps.push_back(s);
  };

  for (const char c : bytes) {
    switch (mode_) {
      case Mode::Licence:
        // One key answers; Enter alone and other keys do nothing.
        if (c == 'n' || c == 'N' || c == 'y' || c == 'Y') {
          state_.licence_answered = true;
          std::string text = std::string(1, c) + "\r\n";
          if (c == 'y' || c == 'Y') text += kLicenceText;
          steps.push_back(data_step(text + kPasswordDialog, unit_.answer_delay_s));
          mode_ = Mode::NewPassword;
          secret_.clear();
        }
        break;
      case Mode::NewPassword:
      case Mode::RepeatPassword:
        if (c == '\x03') {
          to_prompt("\r\n");  // left without a change
        } else if (c == '\r') {
          state_.typed_in_dialog.push_back(secret_);
          if (mode_ == Mode::NewPassword) {
            mode_ = Mode::RepeatPassword;
            typed_ = secret_;
            secret_.clear();
            steps.push_back(data_step(kRepeatPassword, unit_.answer_delay_s));
          } else if (!secret_.empty() && secret_ == typed_) {
            state_.password_changed = true;
            to_prompt("\r\n\r\nPassword changed\r\n");
          } else {
            mode_ = Mode::NewPassword;
            secret_.clear();
            steps.push_back(data_step(std::string("\r\nPasswords do not match\r\n") + kPasswordDialog,
                                      unit_.answer_delay_s));
          }
        } else if (static_cast<unsigned char>(c) >= 0x20) {
          secret_ += c;  // typed without echo
        }
        break;
      case Mode::Prompt:
        if (c == '\x03') {
          flush_echo();
          to_prompt("\r\n");
        } else if (c == '\r') {
          const std::string line = typed_;
          typed_.clear();
          flush_echo();
          for (auto& s : run(line)) steps.push_back(std::move(s));
        } else if (c == '\x7f' || c == '\b') {
          if (!typed_.empty()) typed_.pop_back();
        } else if (static_cast<unsigned char>(c) >= 0x20) {
          typed_ += c;
          echo += c;
        }
        break;
    }
  }
  flush_echo();
  return steps;
}

std::vector<ConsoleStep> RouterOsConsole::run(const std::string& line) {
  state_.commands.push_back(line);
  std::vector<ConsoleStep> steps = {data_step("\r\n", unit_.answer_delay_s)};
  const std::string out = execute(line);
  // Long output goes out in several datagrams.
  for (std::size_t i = 0; i < out.size(); i += 400) steps.push_back(data_step(out.substr(i, 400)));
  for (auto& s : prompt_steps()) steps.push_back(s);
  return steps;
}

std::optional<std::string> RouterOsConsole::bound_lease(const Dhcp& d) const {
  if (d.interface != "ether1" || unit_.ether1_lease.empty()) return std::nullopt;
  if (now_seconds() - d.added_at < unit_.bind_after_s) return std::nullopt;
  return unit_.ether1_lease;
}

std::string RouterOsConsole::routerboard() const {
  std::ostringstream o;
  auto kv = [&](const char* key, const std::string& value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%18s: ", key);
    o << buf << value << "\r\n";
  };
  kv("routerboard", "yes");
  if (!unit_.board_name.empty()) kv("board-name", unit_.board_name);
  if (!unit_.model.empty()) kv("model", unit_.model);
  kv("serial-number", "8B1C0A3D5E7F");
  kv("firmware-type", "qca9530L");
  kv("factory-firmware", "6.45.9");
  kv("current-firmware", "7.19.2");
  kv("upgrade-firmware", "7.19.2");
  return o.str();
}

std::string RouterOsConsole::address_rows() const {
  std::string out;
  std::size_t n = 0;
  auto row = [&](const std::string& cidr, const std::string& ifname, const char* flags) {
    std::string network, gw;
    network_of(cidr, network, gw);
    out += row_number(n++, flags) + "address=" + cidr + " network=" + network + " interface=" + ifname +
           " actual-interface=" + ifname + " \r\n";
  };
  for (const auto& [cidr, ifname] : unit_.addresses) row(cidr, ifname, "");
  for (const auto& d : dhcp_)
    if (auto lease = bound_lease(d)) row(*lease, d.interface, "D");
  return out;
}

std::string RouterOsConsole::dhcp_rows() const {
  std::string out;
  std::size_t n = 0;
  for (const auto& d : dhcp_) {
    out += row_number(n++, "") + "interface=" + d.interface +
           " add-default-route=yes default-route-distance=1 use-peer-dns=yes use-peer-ntp=yes "
           "dhcp-options=hostname,clientid";
    if (auto lease = bound_lease(d)) {
      std::string network, gw;
      network_of(*lease, network, gw);
      out += " status=bound address=" + *lease + " gateway=" + gw + " dhcp-server=" + gw +
             " primary-dns=" + gw + " expires-after=9m58s";
    } else {
      out += " status=searching...";
    }
    out += " \r\n";
  }
  return out;
}

std::string RouterOsConsole::execute(const std::string& line) {
  const std::vector<Word> words = words_of(line);
  if (words.empty()) return "";
  auto refuse = [&](const std::string& text) {
    state_.refusals.push_back(text);
    return text + "\r\n";
  };

  // The menu path: "/ip dhcp-client add" or "/ip/dhcp-client/add", then the
  // command's arguments.
  std::vector<Word> path;
  std::size_t next = 0;
  for (; next < words.size(); ++next) {
    const Word& w = words[next];
    if (next > 0 && w.text.find('=') != std::string::npos) break;
    int column = w.column;
    std::string part;
    for (std::size_t i = 0; i <= w.text.size(); ++i) {
      if (i == w.text.size() || w.text[i] == '/') {
        if (!part.empty()) path.push_back({part, column});
        part.clear();
        column = w.column + static_cast<int>(i) + 1;
      } else {
        part += w.text[i];
      }
    }
    if (path.size() >= 2 &&
        (path.back().text == "print" || path.back().text == "add" || path.back().text == "enable" ||
         path.back().text == "disable" || path.back().text == "set")) {
      ++next;
      break;
    }
  }
  const std::vector<Word> args(words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  if (line.front() != '/') return refuse(at_column("bad command name " + words[0].text, 1));

  static const std::map<std::string, std::vector<std::string>> menus = {
      {"system routerboard", {"print"}},
      {"ip service", {"print", "enable", "disable"}},
      {"ip dhcp-client", {"print", "add"}},
      {"ip address", {"print"}},
      {"ip firewall filter", {"print", "add", "set"}},
  };
  // Walk the path as the console does: the first word that leads nowhere is
  // the bad command name.
  std::string menu;
  std::string command;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string candidate = menu.empty() ? path[i].text : menu + " " + path[i].text;
    bool leads = false;
    for (const auto& [name, cmds] : menus) leads |= name == candidate || name.rfind(candidate + " ", 0) == 0;
    if (leads) {
      menu = candidate;
      continue;
    }
    const auto it = menus.find(menu);
    if (it != menus.end() && i + 1 == path.size()) {
      for (const auto& c : it->second)
        if (c == path[i].text) command = c;
    }
    if (command.empty()) return refuse(at_column("bad command name " + path[i].text, path[i].column));
  }
  if (command.empty()) return "";  // a bare menu: the console moves into it (not used here)

  // Arguments as name=value, in order.
  std::vector<std::pair<std::string, std::string>> kv;
  for (const Word& a : args) {
    const std::size_t eq = a.text.find('=');
    kv.push_back({a.text.substr(0, eq), eq == std::string::npos ? "" : unquote(a.text.substr(eq + 1))});
  }
  auto only = [&](std::initializer_list<const char*> allowed) -> std::optional<std::string> {
    for (std::size_t i = 0; i < args.size(); ++i) {
      bool ok = false;
      for (const char* name : allowed) ok |= kv[i].first == name;
      if (!ok) return refuse(at_column("expected end of command", args[i].column));
    }
    return std::nullopt;
  };

  if (command == "print") {
    if (auto bad = only({"terse", "detail", "without-paging"})) return *bad;
    if (menu == "system routerboard") return routerboard();
    if (menu == "ip address") return address_rows();
    if (menu == "ip dhcp-client") return dhcp_rows();
    if (menu == "ip service")
      return std::string(" 0   name=api port=8728 disabled=") + (state_.api_enabled ? "no" : "yes") + " \r\n";
    std::string out;
    for (std::size_t i = 0; i < state_.filter_rules.size(); ++i)
      out += row_number(i, "") + state_.filter_rules[i] + " \r\n";
    return out;
  }
  if (command == "enable" || command == "disable") {
    if (args.size() != 1)
      return refuse(at_column("expected end of command", args.empty() ? 1 : args[1].column));
    bool known = false;
    for (const char* s : kServices) known |= args[0].text == s;
    if (!known) return refuse("no such item");
    if (args[0].text == "api") state_.api_enabled = command == "enable";
    return "";
  }
  if (menu == "ip dhcp-client") {
    if (auto bad =
            only({"interface", "disabled", "add-default-route", "use-peer-dns", "use-peer-ntp", "comment"}))
      return *bad;
    std::string ifname;
    for (const auto& [k, v] : kv)
      if (k == "interface") ifname = v;
    bool exists = false;
    for (const auto& i : unit_.interfaces) exists |= i == ifname;
    if (!exists) return refuse("input does not match any value of interface");
    for (const auto& d : dhcp_)
      if (d.interface == ifname) return refuse("failure: dhcp-client on that interface already exists");
    dhcp_.push_back({ifname, now_seconds()});
    state_.dhcp_clients.push_back(ifname);
    return "";
  }
  // An interface list the unit does not have is refused by name.
  for (const auto& [k, v] : kv)
    if (k == "in-interface-list" && !unit_.has_wan_list && (v == "WAN" || v == "!WAN"))
      return refuse("input does not match any value of interface-list");
  if (command == "set") {
    // /ip firewall filter set <numbers of the last print> name=value...
    if (args.empty() || args[0].text.find('=') != std::string::npos)
      return refuse(at_column("expected end of command", args.empty() ? 1 : args[0].column));
    std::vector<std::size_t> numbers;
    std::string cur;
    for (char ch : args[0].text + ",") {
      if (ch != ',') {
        cur += ch;
        continue;
      }
      char* end = nullptr;
      const unsigned long n = std::strtoul(cur.c_str(), &end, 10);
      if (cur.empty() || *end != '\0' || n >= state_.filter_rules.size()) return refuse("no such item");
      numbers.push_back(n);
      cur.clear();
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (kv[i].first != "in-interface-list" && kv[i].first != "disabled")
        return refuse(at_column("expected end of command", args[i].column));
      for (std::size_t n : numbers) {
        std::string& rule = state_.filter_rules[n];
        const std::string key = " " + kv[i].first + "=";
        const std::size_t at = (" " + rule).find(key);
        const std::string word = kv[i].first + "=" + kv[i].second;
        if (at == std::string::npos) {
          rule = word + " " + rule;
        } else {
          const std::size_t stop = rule.find(' ', at);
          rule.replace(at, (stop == std::string::npos ? rule.size() : stop) - at, word);
        }
      }
    }
    return "";
  }
  // /ip firewall filter add
  if (auto bad = only({"chain", "protocol", "dst-port", "action", "place-before", "comment", "in-interface",
                       "in-interface-list"}))
    return *bad;
  std::size_t position = state_.filter_rules.size();
  for (const auto& [k, v] : kv) {
    if (k != "place-before") continue;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n >= state_.filter_rules.size()) return refuse("no such item");
    position = n;
  }
  const std::string rule = line.substr(static_cast<std::size_t>(args.front().column) - 1);
  state_.filter_rules.insert(state_.filter_rules.begin() + static_cast<std::ptrdiff_t>(position), rule);
  return "";
}

RouterOsConsole::State RouterOsConsole::state() const {
  std::lock_guard<std::mutex> g(mu_);
  State s = state_;
  s.dhcp_clients.clear();
  for (const auto& d : dhcp_) s.dhcp_clients.push_back(d.interface);
  return s;
}

std::vector<std::string> factory_bootstrap_typing() {
  return {
      "\r",
      "n\r",
      "\x03",
      "\r",
      "/system routerboard print\r",
      "/ip service enable api\r",
      "/ip dhcp-client print terse\r",
      "/ip dhcp-client add interface=ether1 disabled=no\r",
      "/ip firewall filter print terse\r",
      "/ip firewall filter add chain=input protocol=tcp dst-port=8728 in-interface-list=!WAN action=accept "
      "place-before=0 comment=\"ombrix-agent bootstrap\"\r",
      "/ip address print terse\r"};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& s : lines) out += ::testing::PrintToString(s) + "\n";
  return out;
}

}  // namespace testsupport

#include "agentlib/mac_bootstrap.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "agentlib/console_parse.h"
#include "agentlib/faults.h"
#include "agentlib/netif.h"
#include "core/text.h"

namespace ombrix {

namespace {

const char* const kBlankPasswordHint =
    " \xE2\x80\x94 factory-reset units ship with a BLANK admin password: clear the password field "
    "and retry";
const char* const kNoAddressDetail =
    "unit has no IP after bootstrap \xE2\x80\x94 check the uplink cable/DHCP on the network";

// A fault record with its own copy under "fault", so that a caller that
// looks for "fault" and one that reads the record whole both find it.
Json fault_result(const std::string& code, const std::string& detail) {
  Json record = ox(code, detail);
  Json copy = record;
  record["fault"] = std::move(copy);
  return record;
}

bool contains(const std::string& text, std::string_view needle) {
  return text.find(needle) != std::string::npos;
}

// Two MAC texts name the same unit when they give the same bytes; texts that
// do not read as MACs are compared as text, ignoring case.
bool same_mac(const std::string& a, const std::string& b) {
  try {
    return parse_mac_text(a) == parse_mac_text(b);
  } catch (const std::exception&) {
    return lower(a) == lower(b);
  }
}

// The IPv4 part of an "address" value ("10.0.0.5/24" -> "10.0.0.5"); empty
// when it is not a dotted quad. The agent dials this address and logs in
// there, so a unit's console cannot make it dial a host name or anything else.
std::string ipv4_of(const std::map<std::string, std::string>& row) {
  const auto it = row.find("address");
  if (it == row.end()) return "";
  const std::string ip = it->second.substr(0, it->second.find('/'));
  unsigned value = 0;
  return parse_ipv4(ip, value) ? ip : "";
}

std::string value_of(const std::map<std::string, std::string>& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? "" : it->second;
}

std::string read_board(BootstrapConsole& client) {
  const auto kv = parse_kv_print(client.exec_command("/system routerboard print", 1.2, 12));
  for (const char* key : {"board-name", "model"}) {
    const auto it = kv.find(key);
    if (it != kv.end() && !it->second.empty()) return it->second;
  }
  return "";
}

void ensure_dhcp_client(BootstrapConsole& client) {
  // Any DHCP client counts, on whatever interface and in whatever state.
  if (parse_terse_print(client.exec_command("/ip dhcp-client print terse", 1.2, 10)).empty())
    client.exec_command("/ip dhcp-client add interface=ether1 disabled=no", 1.2, 10);
}

// The bench's way in to the API: one rule of ours, found by its comment in a
// print of the input rules. A rule left open to every interface by an earlier
// bootstrap is narrowed in place by its number in that print; the agent never
// removes a rule.
void open_api_port(BootstrapConsole& client) {
  const std::string listing = strip_ansi(client.exec_command(BOOTSTRAP_FIREWALL_PRINT, 1.2, 10));
  std::string numbers;
  bool have = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = trim(listing.substr(start, end - start));
    start = end + 1;
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !contains(line, BOOTSTRAP_RULE_COMMENT))
      continue;
    have = true;
    if (contains(line, BOOTSTRAP_FIREWALL_NARROW)) continue;
    const std::string number = line.substr(0, line.find_first_not_of("0123456789"));
    numbers += (numbers.empty() ? "" : ",") + number;
  }
  if (!have)
    client.exec_command(BOOTSTRAP_FIREWALL_LINE, 1.2, 8);
  else if (!numbers.empty())
    client.exec_command("/ip firewall filter set " + numbers + " " + BOOTSTRAP_FIREWALL_NARROW, 1.2, 8);
}

// Up to three looks at the unit's addresses, then at its DHCP leases. An
// address outside the factory subnet wins over a factory one of the same look.
// The factory address ends the search at once only when the notebook can use
// it; otherwise the remaining looks wait for the unit's lease, and the
// factory address is taken only after the last.
std::optional<std::string> find_address(BootstrapConsole& client, const BootstrapIo& io) {
  std::string address, preferred;
  std::optional<bool> on_unit_net;
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (const auto& row : parse_terse_print(client.exec_command("/ip address print terse", 1.2, 12))) {
      const std::string ip = ipv4_of(row);
      if (ip.empty()) continue;
      const bool factory = ip.rfind(UNIT_NET, 0) == 0;
      if (!factory && preferred.empty())
        preferred = ip;
      else if (factory && address.empty())
        address = ip;
    }
    if (!preferred.empty()) return preferred;
    if (!address.empty()) {
      if (!on_unit_net) on_unit_net = !io.notebook_on_unit_net || io.notebook_on_unit_net();
      if (*on_unit_net) return address;
    }

    for (const auto& row : parse_terse_print(client.exec_command("/ip dhcp-client print terse", 1.2, 10))) {
      if (value_of(row, "status") != "bound") continue;
      if (const std::string ip = ipv4_of(row); !ip.empty()) return ip;
    }
    if (!address.empty() && attempt == 2) return address;
    io.sleep(3.0);
  }
  return std::nullopt;
}

// Steps after the login; any error in them ends the bootstrap as OX-104.
Json prepare_unit(BootstrapConsole& client, const BootstrapIo& io) {
  _dismiss_first_login(client, io.sleep);
  const std::string board = read_board(client);
  client.exec_command("/ip service enable api", 1.2, 8);
  ensure_dhcp_client(client);
  open_api_port(client);
  const std::optional<std::string> ip = find_address(client, io);
  if (!ip) return fault_result("OX-106", kNoAddressDetail);
  return Json{{"ok", true}, {"ip", *ip}, {"board", board}, {"unit", detect_unit(board)}};
}

}  // namespace

MacTelnetConsole::MacTelnetConsole(const std::string& mac, const std::string& user,
                                   const std::string& password)
    : client(mac, user, password) {
  client.answer_complete = answer_ends_at_prompt_or_question;
}

BootstrapIo real_bootstrap_io() {
  BootstrapIo io;
  io.open_console = [](const std::string& mac, const std::string& user, const std::string& password) {
    return std::unique_ptr<BootstrapConsole>(std::make_unique<MacTelnetConsole>(mac, user, password));
  };
  io.arp_resolve = [](const std::string& ip) { return arp_resolve(ip); };
  io.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  io.notebook_on_unit_net = [] { return is_true(notebook_on_unit_net(), "on_net"); };
  return io;
}

std::string _dismiss_first_login(BootstrapConsole& client, const std::function<void(double)>& sleep) {
  std::string text = client.exec_command("", 2.8, 16.0);
  if (contains(lower(text), "license") || contains(text, "Y/n")) text += client.exec_command("n", 2.2, 12.0);
  const std::string tail = trim(text);
  if (contains(lower(text), "password") || (!tail.empty() && tail.back() == '>')) {
    // Ctrl-C leaves the forced password change without typing anything: the
    // router password is never entered into the console.
    client.send_data(Bytes{0x03});
    sleep(1.2);
    text += client.exec_command("", 1.0, 6.0);
  }
  return text;
}

Json mac_bootstrap(const std::string& mac, const std::string& user, const std::string& password,
                   const std::string& peer_ip) {
  return mac_bootstrap(mac, user, password, peer_ip, real_bootstrap_io());
}

Json mac_bootstrap(const std::string& mac, const std::string& user, const std::string& password,
                   const std::string& peer_ip, const BootstrapIo& io) {
  // A unit may announce the MAC of another of its interfaces; the one this
  // segment answers with for its address is tried first.
  std::vector<std::string> candidates;
  if (!peer_ip.empty()) {
    const std::string seen = io.arp_resolve(peer_ip);
    if (!seen.empty() && !same_mac(seen, mac)) candidates.push_back(seen);
  }
  candidates.push_back(mac);

  const std::string login = user.empty() ? "admin" : user;
  std::unique_ptr<BootstrapConsole> client;
  std::string last_message;
  for (const std::string& candidate : candidates) {
    try {
      auto console = io.open_console(candidate, login, password);
      console->connect();
      client = std::move(console);
      break;
    } catch (const std::exception& e) {
      last_message = e.what();
    }
    // A refused login will be refused for the other MAC as well.
    const std::string words = lower(last_message);
    if (contains(words, "auth") || contains(words, "password"))
      return fault_result("OX-105", password.empty() ? last_message : last_message + kBlankPasswordHint);
  }
  if (!client) return fault_result("OX-104", "MAC connect failed: " + last_message);

  Json result;
  try {
    result = prepare_unit(*client, io);
  } catch (const std::exception& e) {
    result = fault_result("OX-104", std::string("bootstrap failed: ") + e.what());
  } catch (...) {
    result = fault_result("OX-104", "bootstrap failed: unknown error");
  }
  try {
    client->close();
  } catch (...) {
    // The session ends either way; the unit times it out on its side.
  }
  return result;
}

}  // namespace ombrix

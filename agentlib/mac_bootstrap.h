#pragma once
// The MAC bootstrap: brings a unit that the agent cannot reach over IP onto
// its RouterOS API at layer 2. It logs into the unit's console over
// MAC-Telnet, gets past the first-login dialogs of a factory-fresh unit,
// reads the board, switches the API service on, makes sure ether1 has a DHCP
// client, lets the bench in to TCP 8728 (one rule, kept off the WAN side) and
// then looks for the unit's IPv4 address, waiting for its DHCP lease when the
// factory address is one the notebook cannot use.
//
// The router password is used for the MAC-Telnet login only: it is never
// typed into the console (the forced password change of a fresh unit is left
// with Ctrl-C) and never appears in a result.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "mactelnet/client.h"

namespace ombrix {

// Success: {"ok": true, "ip", "board", "unit"}. Failure: the fault record of
// OX-104, OX-105 or OX-106 ({"code", "label", "fix", "detail"}) plus "fault",
// a copy of those four members, and no "ok". Never throws; runs on the
// caller's thread for up to a few minutes. An empty `user` means "admin".
// `peer_ip` is the unit's address from discovery, used only to ask the ARP
// table for the MAC the unit answers with on this segment.
Json mac_bootstrap(const std::string& mac, const std::string& user, const std::string& password,
                   const std::string& peer_ip = "");

// ---- The seam: what the bootstrap needs of the world, replaceable in tests ----

// A console session to one unit, shaped like the MAC-Telnet client.
class BootstrapConsole {
 public:
  virtual ~BootstrapConsole() = default;
  virtual void connect() = 0;
  virtual std::string exec_command(std::string_view line, double quiet_s, double timeout_s) = 0;
  virtual void send_data(const Bytes& data) = 0;
  virtual void close() = 0;
};

// The real console: a MAC-Telnet client whose answers end at the RouterOS
// prompt or at a first-login question (answer_ends_at_prompt_or_question) as
// well as after their quiet time.
class MacTelnetConsole : public BootstrapConsole {
 public:
  // Throws what the client's constructor throws (a MAC text that is not hex).
  MacTelnetConsole(const std::string& mac, const std::string& user, const std::string& password);
  void connect() override { client.connect(); }
  std::string exec_command(std::string_view line, double quiet_s, double timeout_s) override {
    return client.exec_command(line, quiet_s, timeout_s);
  }
  void send_data(const Bytes& data) override { client.send_data(data); }
  void close() override { client.close(); }

  MACTelnetClient client;
};

struct BootstrapIo {
  // A new, unconnected console for one candidate MAC; may throw.
  std::function<std::unique_ptr<BootstrapConsole>(const std::string& mac, const std::string& user,
                                                  const std::string& password)>
      open_console;
  // The MAC behind an IPv4 address in the notebook's ARP table, or "".
  std::function<std::string(const std::string& ip)> arp_resolve;
  std::function<void(double seconds)> sleep;
  // Whether the notebook has an address in the unit's factory subnet, so
  // that the factory 192.168.88.1 is an address it can use. Unset counts as
  // yes.
  std::function<bool()> notebook_on_unit_net;
};

// MacTelnetConsole, the system's ARP table and a real sleep.
BootstrapIo real_bootstrap_io();

Json mac_bootstrap(const std::string& mac, const std::string& user, const std::string& password,
                   const std::string& peer_ip, const BootstrapIo& io);

// Drives the licence question and the forced password change of a fresh
// unit on a connected console; returns the console text it collected.
std::string _dismiss_first_login(BootstrapConsole& client, const std::function<void(double)>& sleep);

// The bootstrap's own input rule, found again by its comment: the API port
// for the bench, taken in ahead of the factory drop rule, from every
// interface except those in the WAN list, so a unit that later goes out to
// the world does not keep its API open there.
inline constexpr const char* BOOTSTRAP_RULE_COMMENT = "ombrix-agent bootstrap";
inline constexpr const char* BOOTSTRAP_FIREWALL_PRINT = "/ip firewall filter print terse";
inline constexpr const char* BOOTSTRAP_FIREWALL_LINE =
    "/ip firewall filter add chain=input protocol=tcp dst-port=8728 in-interface-list=!WAN action=accept "
    "place-before=0 comment=\"ombrix-agent bootstrap\"";
// Narrows rules of that comment that an earlier bootstrap left open to every
// interface; followed by their numbers in the print just made, then this.
inline constexpr const char* BOOTSTRAP_FIREWALL_NARROW = "in-interface-list=!WAN";

}  // namespace ombrix

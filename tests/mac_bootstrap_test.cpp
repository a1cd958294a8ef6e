// The MAC bootstrap: first through its seam with a scripted console (the
// candidate MACs, the console lines with their times, the address search,
// the faults), then end to end against a fake unit with a RouterOS console
// inside a pair of private network namespaces.
#include "agentlib/mac_bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agentlib/faults.h"
#include "support/fake_mactelnet.h"
#include "support/netns.h"
#include "support/routeros_console.h"
#include "support/wait.h"

using namespace ombrix;
using namespace testsupport;

namespace {

const std::string kMac = "4C:5E:0C:12:34:56";
const std::string kOtherMac = "4C:5E:0C:12:34:57";
const std::string kFirewallPrint = "/ip firewall filter print terse";
const std::string kFirewall =
    "/ip firewall filter add chain=input protocol=tcp dst-port=8728 in-interface-list=!WAN action=accept "
    "place-before=0 comment=\"ombrix-agent bootstrap\"";
const std::string kHint =
    " \xE2\x80\x94 factory-reset units ship with a BLANK admin password: clear the password field and retry";
const std::string kNoIp =
    "unit has no IP after bootstrap \xE2\x80\x94 check the uplink cable/DHCP on the network";
const std::string kPrompt = "\x1b[?25l\x1b[9999B\r[admin@MikroTik] > ";

// One thing the bootstrap did, in order: a console line ("exec"), raw bytes
// ("raw") or a pause ("sleep").
struct Call {
  std::string kind, text;
  double a = 0, b = 0;  // exec: quiet and timeout; sleep: seconds
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Call& c) {
  return o << c.kind << "(" << ::testing::PrintToString(c.text) << ", " << c.a << ", " << c.b << ")";
}
Call exec(std::string line, double quiet, double timeout) {
  return {"exec", std::move(line), quiet, timeout};
}
Call raw(std::string bytes) { return {"raw", std::move(bytes)}; }
Call pause(double s) { return {"sleep", "", s}; }

// A unit behind the seam. Its console answers by line and by how often the
// line came before; connecting fails per MAC with the given message.
struct World {
  std::map<std::string, std::string> connect_error;  // by MAC text
  std::map<std::string, std::string> arp;            // ip -> MAC
  std::function<std::string(const std::string& line, int occurrence)> console;
  std::optional<std::string> throw_at;  // a console line whose sending fails
  bool close_throws = false;
  bool on_unit_net = true;  // the notebook has a 192.168.88.x address

  std::vector<std::string> opened;  // MACs consoles were made for
  std::vector<std::string> users;
  std::vector<std::string> arp_asked;
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  int closes = 0;

  BootstrapIo io() {
    BootstrapIo io;
    io.open_console = [this](const std::string& mac, const std::string& user, const std::string&) {
      opened.push_back(mac);
      users.push_back(user);
      return std::unique_ptr<BootstrapConsole>(std::make_unique<Console>(*this, mac));
    };
    io.arp_resolve = [this](const std::string& ip) {
      arp_asked.push_back(ip);
      return arp.count(ip) ? arp[ip] : "";
    };
    io.sleep = [this](double s) { calls.push_back(pause(s)); };
    io.notebook_on_unit_net = [this] { return on_unit_net; };
    return io;
  }

  struct Console : BootstrapConsole {
    Console(World& w, std::string mac) : w(w), mac(std::move(mac)) {}
    void connect() override {
      if (w.connect_error.count(mac)) throw MACTelnetError(w.connect_error[mac]);
    }
    std::string exec_command(std::string_view line, double quiet, double timeout) override {
      w.calls.push_back(exec(std::string(line), quiet, timeout));
      if (w.throw_at && line == *w.throw_at) throw std::runtime_error("socket gone");
      const int n = w.seen[std::string(line)]++;
      return w.console ? w.console(std::string(line), n) : "";
    }
    void send_data(const Bytes& d) override { w.calls.push_back(raw(std::string(d.begin(), d.end()))); }
    void close() override {
      ++w.closes;
      if (w.close_throws) throw std::runtime_error("cannot send END");
    }
    World& w;
    std::string mac;
  };
};

// A set-up unit that answers every line at once; the address print and the
// DHCP print answer by attempt.
std::function<std::string(const std::string&, int)> unit_console(std::vector<std::string> address_prints,
                                                                 std::vector<std::string> dhcp_prints,
                                                                 std::string first = "") {
  return [=](const std::string& line, int n) -> std::string {
    auto pick = [n](const std::vector<std::string>& v) {
      return v.empty() ? "" : v[std::min<std::size_t>(n, v.size() - 1)];
    };
    if (line.empty()) return n == 0 && !first.empty() ? first : "\r\n" + kPrompt;
    if (line == "/system routerboard print")
      return line + "\r\n        board-name: mAP 2nD\r\n             model: RBmAP2nD\r\n" + kPrompt;
    if (line == "/ip address print terse") return line + "\r\n" + pick(address_prints) + kPrompt;
    if (line == "/ip dhcp-client print terse") return line + "\r\n" + pick(dhcp_prints) + kPrompt;
    return line + "\r\n" + kPrompt;
  };
}

// A fault result: the record with its own copy under "fault", no "ok", and
// it serialises.
void expect_fault(const Json& r, const std::string& code, const std::string& detail) {
  const Json want = ox(code, detail);
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_FALSE(r.contains("ok"));
  EXPECT_EQ(r.value("code", ""), code);
  EXPECT_EQ(r.value("detail", ""), detail);
  Json whole = r;
  whole.erase("fault");
  EXPECT_EQ(whole, want);
  EXPECT_EQ(r["fault"], want);
  EXPECT_NO_THROW(dumps(r));
}

TEST(MacBootstrapCandidates, Table) {
  const std::string noack = "No ACK received for session start";
  const std::string refused = "Authentication failed: wrong username or password";
  const std::string busy = "MAC-Telnet port 20561 already in use. Close any other MAC-Telnet client first.";
  struct Case {
    const char* what;
    std::string peer_ip, arp_answer;
    std::map<std::string, std::string> fails;
    std::string password;
    std::vector<std::string> tried;
    std::string code, detail;  // "" code: success
  } cases[] = {
      {"no peer address: no ARP look-up, the given MAC", "", "", {}, "", {kMac}, "", ""},
      {"ARP answers another MAC: it goes first and is used",
       "10.0.0.7",
       kOtherMac,
       {},
       "",
       {kOtherMac},
       "",
       ""},
      {"ARP answers the same MAC in lower case", "10.0.0.7", "4c:5e:0c:12:34:56", {}, "", {kMac}, "", ""},
      {"ARP answers the same MAC with hyphens", "10.0.0.7", "4c-5e-0c-12-34-56", {}, "", {kMac}, "", ""},
      {"ARP knows nothing", "10.0.0.7", "", {}, "", {kMac}, "", ""},
      {"no ACK from the ARP MAC: the given MAC next",
       "10.0.0.7",
       kOtherMac,
       {{kOtherMac, noack}},
       "",
       {kOtherMac, kMac},
       "",
       ""},
      {"no ACK from either: the last message",
       "10.0.0.7",
       kOtherMac,
       {{kOtherMac, noack + " [first]"}, {kMac, noack + " [second]"}},
       "",
       {kOtherMac, kMac},
       "OX-104",
       "MAC connect failed: " + noack + " [second]"},
      {"refused on the first: stop at once, with the blank-password hint",
       "10.0.0.7",
       kOtherMac,
       {{kOtherMac, refused}},
       "s3cret",
       {kOtherMac},
       "OX-105",
       refused + kHint},
      {"refused with an empty password: no hint", "", "", {{kMac, refused}}, "", {kMac}, "OX-105", refused},
      {"a login that timed out counts as refused",
       "",
       "",
       {{kMac, "Authentication timed out"}},
       "pw",
       {kMac},
       "OX-105",
       "Authentication timed out" + kHint},
      {"port held on both",
       "10.0.0.7",
       kOtherMac,
       {{kOtherMac, busy}, {kMac, busy}},
       "",
       {kOtherMac, kMac},
       "OX-104",
       "MAC connect failed: " + busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.connect_error = c.fails;
    if (!c.arp_answer.empty()) w.arp[c.peer_ip] = c.arp_answer;
    w.console = unit_console({" 0   address=10.0.0.5/24 interface=ether1\r\n"}, {});
    const Json r = mac_bootstrap(kMac, "", c.password, c.peer_ip, w.io());
    EXPECT_EQ(w.opened, c.tried);
    EXPECT_EQ(w.arp_asked,
              c.peer_ip.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.peer_ip});
    for (const auto& u : w.users) EXPECT_EQ(u, "admin");  // an empty user logs in as admin
    if (c.code.empty()) {
      EXPECT_EQ(r, (Json{{"ok", true}, {"ip", "10.0.0.5"}, {"board", "mAP 2nD"}, {"unit", "map"}}));
      EXPECT_EQ(w.closes, 1);
    } else {
      expect_fault(r, c.code, c.detail);
      EXPECT_TRUE(w.calls.empty());  // no console line without a session
    }
  }
}

TEST(MacBootstrapCandidates, UnreadableMacWithTheRealClient) {
  BootstrapIo io = real_bootstrap_io();
  const Json r = mac_bootstrap("zz:zz", "admin", "", "", io);
  expect_fault(r, "OX-104",
               "MAC connect failed: invalid MAC address \"zz:zz\": expected hexadecimal byte pairs");
}

TEST(MacBootstrapConsole, FactoryUnitLinesInOrder) {
  World w;
  w.console = [](const std::string& line, int n) -> std::string {
    if (line.empty() && n == 0)
      return "\r\n  MikroTik RouterOS 7.19.2\r\n\r\nDo you want to see the software license? [Y/n]: ";
    if (line == "n") return "n\r\n\r\nChange your password\r\n\r\nnew password> \r\nrepeat new password> ";
    return unit_console({" 0   address=192.168.88.1/24 interface=bridge\r\n"}, {})(line, n);
  };
  const Json r = mac_bootstrap(kMac, "admin", "s3cret", "", w.io());
  EXPECT_EQ(r, (Json{{"ok", true}, {"ip", "192.168.88.1"}, {"board", "mAP 2nD"}, {"unit", "map"}}));
  const std::vector<Call> want = {
      exec("", 2.8, 16.0),
      exec("n", 2.2, 12.0),
      raw("\x03"),
      pause(1.2),
      exec("", 1.0, 6.0),
      exec("/system routerboard print", 1.2, 12),
      exec("/ip service enable api", 1.2, 8),
      exec("/ip dhcp-client print terse", 1.2, 10),
      exec("/ip dhcp-client add interface=ether1 disabled=no", 1.2, 10),
      exec(kFirewallPrint, 1.2, 10),
      exec(kFirewall, 1.2, 8),
      exec("/ip address print terse", 1.2, 12),
  };
  EXPECT_EQ(w.calls, want);
  EXPECT_EQ(w.closes, 1);
  // The router password is for the login alone.
  for (const auto& c : w.calls) EXPECT_EQ(c.text.find("s3cret"), std::string::npos) << c;
  EXPECT_EQ(dumps(r).find("s3cret"), std::string::npos);
}

TEST(MacBootstrapConsole, FirstLoginDialogs) {
  // What the console shows first decides what follows it.
  const std::vector<Call> ctrl_c = {raw("\x03"), pause(1.2), exec("", 1.0, 6.0)};
  struct Case {
    const char* what;
    std::string first, after_n;
    std::vector<Call> then;  // after the first empty line, before the board is read
  } cases[] = {
      {"a set-up unit's prompt still gets Ctrl-C and an empty line", "\r\n[admin@MikroTik] > \r\n", "",
       ctrl_c},
      {"licence in capitals", "SOFTWARE LICENSE? ", "n\r\n", {exec("n", 2.2, 12.0)}},
      {"Y/n alone", "see it? [Y/n]: ", "n\r\n[admin@MikroTik] > ", {}},
      {"y/n in other cases is not the question", "see it? [y/N]: ", "", {}},
      {"a password dialog without licence", "Change your PASSWORD\r\nnew password> ", "", ctrl_c},
      {"an unknown console: nothing more", "hello\r\n", "", {}},
      {"nothing at all", "", "", {}},
  };
  cases[2].then = {exec("n", 2.2, 12.0), raw("\x03"), pause(1.2), exec("", 1.0, 6.0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.console = [&](const std::string& line, int n) -> std::string {
      if (line.empty() && n == 0) return c.first;
      if (line == "n") return c.after_n;
      return unit_console({" 0   address=192.168.88.1/24\r\n"}, {})(line, n);
    };
    const Json r = mac_bootstrap(kMac, "admin", "", "", w.io());
    EXPECT_EQ(r.value("ip", ""), "192.168.88.1");
    std::vector<Call> want = {exec("", 2.8, 16.0)};
    want.insert(want.end(), c.then.begin(), c.then.end());
    want.push_back(exec("/system routerboard print", 1.2, 12));
    ASSERT_GE(w.calls.size(), want.size());
    EXPECT_EQ(std::vector<Call>(w.calls.begin(), w.calls.begin() + static_cast<long>(want.size())), want);
  }
}

TEST(MacBootstrapConsole, AddressSearch) {
  struct Case {
    const char* what;
    std::vector<std::string> addresses, leases;  // by attempt; leases[0] answers the DHCP check
    std::string ip;                              // "" : OX-106
    int address_prints, pauses;
    bool off_net = false;  // the notebook has no 192.168.88.x address
  } cases[] = {
      {"only the factory address, on a notebook off its subnet: the lease of a later look wins",
       {" 0   address=192.168.88.1/24 interface=bridge\r\n",
        " 0   address=192.168.88.1/24 interface=bridge\r\n 1 D address=10.1.2.3/24 interface=ether1\r\n"},
       {""},
       "10.1.2.3",
       2,
       1,
       true},
      {"only the factory address, on a notebook off its subnet, a lease bound in the DHCP print",
       {" 0   address=192.168.88.1/24 interface=bridge\r\n"},
       {" 0   interface=ether1 status=bound address=10.1.2.3/24\r\n"},
       "10.1.2.3",
       1,
       0,
       true},
      {"only the factory address, on a notebook off its subnet, no lease: the factory address after the "
       "last look",
       {" 0   address=192.168.88.1/24 interface=bridge\r\n"},
       {""},
       "192.168.88.1",
       3,
       2,
       true},
      {"an address outside the factory subnet wins in the same print",
       {" 0   address=192.168.88.1/24 interface=bridge\r\n 1 D address=10.0.0.5/24 interface=ether1\r\n"},
       {},
       "10.0.0.5",
       1,
       0},
      {"only the factory address",
       {" 0   address=192.168.88.1/24 interface=bridge\r\n"},
       {},
       "192.168.88.1",
       1,
       0},
      {"the first of each kind in print order",
       {" 0   address=10.0.0.5/24\r\n 1   address=10.0.0.6/24\r\n 2   address=192.168.88.1/24\r\n"},
       {},
       "10.0.0.5",
       1,
       0},
      {"no address, a bound lease",
       {""},
       {"", " 0   interface=ether1 status=bound address=10.1.2.3/24 gateway=10.1.2.1\r\n"},
       "10.1.2.3",
       1,
       0},
      {"a bound lease without an address is not taken; the address comes later",
       {"", " 0 D address=10.1.2.3/24 interface=ether1\r\n"},
       {"", " 0   interface=ether1 status=bound\r\n"},
       "10.1.2.3",
       2,
       1},
      {"a lease still searching is not taken",
       {""},
       {"", " 0   interface=ether1 status=searching... address=10.9.9.9/24\r\n"},
       "",
       3,
       3},
      {"a value that is not an IPv4 address is passed over",
       {" 0   address=unit.example/24\r\n 1   address=192.168.88.1/24\r\n"},
       {},
       "192.168.88.1",
       1,
       0},
      {"never an address", {""}, {""}, "", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.on_unit_net = !c.off_net;
    w.console = unit_console(c.addresses, c.leases);
    const Json r = mac_bootstrap(kMac, "admin", "", "", w.io());
    if (c.ip.empty())
      expect_fault(r, "OX-106", kNoIp);
    else
      EXPECT_EQ(r.value("ip", ""), c.ip);
    int prints = 0, pauses = 0;
    for (const auto& call : w.calls) {
      prints += call == exec("/ip address print terse", 1.2, 12);
      pauses += call == pause(3.0);
    }
    EXPECT_EQ(prints, c.address_prints);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(w.closes, 1);
    // The pause follows the third attempt too: it is the last thing done.
    if (c.ip.empty()) {
      EXPECT_EQ(w.calls.back(), pause(3.0));
    }
  }
}

// The bench's way in to the API: one rule, found again by its comment, kept
// off the WAN side; a rule an earlier bootstrap left open is narrowed by its
// number in the print, never removed.
TEST(MacBootstrapConsole, OneApiRuleKeptOffTheWan) {
  struct Case {
    const char* what;
    std::string listing;     // the input rules the print shows
    std::vector<Call> then;  // after the print
  } cases[] = {
      {"none yet: added ahead of every rule",
       " 0    chain=input action=accept connection-state=established,related comment=defconf\r\n",
       {exec(kFirewall, 1.2, 8)}},
      {"ours already, kept off the WAN: nothing more",
       " 0    chain=input protocol=tcp dst-port=8728 in-interface-list=!WAN action=accept "
       "comment=\"ombrix-agent bootstrap\"\r\n 1    chain=input action=drop comment=defconf\r\n",
       {}},
      {"two left open by earlier bootstraps: both narrowed in place",
       " 0    chain=input protocol=tcp dst-port=8728 action=accept comment=\"ombrix-agent bootstrap\"\r\n"
       " 1    chain=input action=accept comment=defconf\r\n"
       " 2    comment=ombrix-agent bootstrap chain=input protocol=tcp dst-port=8728 action=accept\r\n",
       {exec("/ip firewall filter set 0,2 in-interface-list=!WAN", 1.2, 8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.console = [&](const std::string& line, int n) -> std::string {
      if (line == kFirewallPrint) return line + "\r\n" + c.listing + kPrompt;
      return unit_console({" 0   address=192.168.88.1/24\r\n"}, {})(line, n);
    };
    EXPECT_EQ(mac_bootstrap(kMac, "admin", "", "", w.io()).value("ip", ""), "192.168.88.1");
    auto at = std::find(w.calls.begin(), w.calls.end(), exec(kFirewallPrint, 1.2, 10));
    ASSERT_NE(at, w.calls.end());
    std::vector<Call> want = c.then;
    want.push_back(exec("/ip address print terse", 1.2, 12));
    EXPECT_EQ(std::vector<Call>(at + 1, at + 1 +
                                            static_cast<long>(std::min(
                                                want.size(), static_cast<size_t>(w.calls.end() - at - 1)))),
              want);
  }
}

TEST(MacBootstrapConsole, BoardDhcpClientAndKind) {
  struct Case {
    std::string listing, board, unit;
    std::string dhcp;  // the DHCP check's rows
    bool adds_client;
  } cases[] = {
      {"        board-name: mAP 2nD\r\n             model: RBmAP2nD\r\n", "mAP 2nD", "map", "", true},
      {"             model: RBmAP2nD\r\n", "RBmAP2nD", "map", " 0 X interface=ether2 status=stopped\r\n",
       false},
      {"        board-name: \r\n             model: RBmAP2nD\r\n", "RBmAP2nD", "map", "", true},
      {"        board-name: KNOT LTE6 kit\r\n", "KNOT LTE6 kit", "knot", "", true},
      {"bad command name routerboard (line 1 column 9)\r\n", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    World w;
    w.console = [&](const std::string& line, int n) -> std::string {
      if (line == "/system routerboard print") return line + "\r\n" + c.listing + kPrompt;
      if (line == "/ip dhcp-client print terse" && n == 0) return line + "\r\n" + c.dhcp + kPrompt;
      return unit_console({" 0   address=10.0.0.5/24\r\n"}, {})(line, n);
    };
    const Json r = mac_bootstrap(kMac, "admin", "", "", w.io());
    EXPECT_EQ(r, (Json{{"ok", true}, {"ip", "10.0.0.5"}, {"board", c.board}, {"unit", c.unit}}));
    bool added = false;
    for (const auto& call : w.calls) added |= call.text == "/ip dhcp-client add interface=ether1 disabled=no";
    EXPECT_EQ(added, c.adds_client);
  }
}

TEST(MacBootstrapConsole, ConsoleErrorsEndAsFaultsAndTheSessionIsClosed) {
  struct Case {
    const char* what;
    std::string throw_at;
    bool close_throws;
    int lines_sent;
  } cases[] = {
      // An error inside the first-login dialogs must not escape to the caller.
      {"while dismissing the first-login dialogs", "", false, 1},
      {"while switching the API on", "/ip service enable api", false, 4},
      {"while searching for an address", "/ip address print terse", true, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.console = unit_console({" 0   address=10.0.0.5/24\r\n"}, {});
    w.throw_at = c.throw_at;
    w.close_throws = c.close_throws;
    Json r;
    ASSERT_NO_THROW(r = mac_bootstrap(kMac, "admin", "", "", w.io()));
    expect_fault(r, "OX-104", "bootstrap failed: socket gone");
    EXPECT_EQ(w.closes, 1);
    int sent = 0;
    for (const auto& call : w.calls) sent += call.kind == "exec";
    EXPECT_EQ(sent, c.lines_sent);
  }
}

// ---------------------------------------------------------------- end to end

// A notebook namespace and a unit namespace joined by one cable; the unit
// runs a MAC-Telnet service with a RouterOS console.
class MacBootstrapOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    notebook_ = std::make_unique<Netns>("mbnb");
    unit_ns_ = std::make_unique<Netns>("mbunit");
    link_veth(*notebook_, "eth0", "10.77.1.1/24", *unit_ns_, "ether1", "10.77.1.2/24");
    unit_ns_->ip("route add default dev ether1");
  }
  void TearDown() override {
    unit_.reset();
    unit_ns_.reset();
    wifi_ns_.reset();
    notebook_.reset();
  }

  void cable_is_default_route() { notebook_->ip("route add default dev eth0"); }
  void wifi_is_default_route() {
    wifi_ns_ = std::make_unique<Netns>("mbwifi");
    link_veth(*notebook_, "wlan0", "10.77.2.1/24", *wifi_ns_, "ap0", "10.77.2.254/24");
    notebook_->ip("route add default via 10.77.2.254 dev wlan0");
  }

  FakeMacTelnetUnit& start_unit(RouterOsConsole& console, const std::string& password = "") {
    FakeUnitOptions opts;
    opts.mac = unit_ns_->mac_of("ether1");
    opts.password = password;
    console.attach(opts);
    unit_ = std::make_unique<FakeMacTelnetUnit>(std::move(opts));
    unit_->start(*unit_ns_);
    return *unit_;
  }

  Json bootstrap(const std::string& password = "") {
    const std::string mac = unit_ns_->mac_of("ether1");
    return run_in(*notebook_, [&] { return mac_bootstrap(mac, "admin", password); });
  }

  std::unique_ptr<Netns> notebook_, unit_ns_, wifi_ns_;
  std::unique_ptr<FakeMacTelnetUnit> unit_;
};

TEST_F(MacBootstrapOnTheWire, FactoryFreshUnitReachesAnAddress) {
  cable_is_default_route();
  ConsoleUnit cu;
  cu.ether1_lease = "10.77.1.2/24";  // a DHCP server on the cable
  RouterOsConsole console(cu);
  auto& unit = start_unit(console);

  const auto t0 = std::chrono::steady_clock::now();
  const Json r = bootstrap();
  const double took = seconds_since(t0);
  EXPECT_EQ(r, (Json{{"ok", true}, {"ip", "10.77.1.2"}, {"board", "mAP 2nD"}, {"unit", "map"}}));

  ASSERT_TRUE(wait_until([&] { return unit.seen().end_seen; }, 2.0));  // the session was closed
  const auto seen = unit.seen();
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  // Exactly the lines of the bootstrap, in order.
  EXPECT_EQ(seen.console_payloads, testsupport::factory_bootstrap_typing()) << joined(seen.console_payloads);

  const auto st = console.state();
  EXPECT_TRUE(st.refusals.empty()) << joined(st.refusals);
  EXPECT_TRUE(st.licence_answered);
  EXPECT_FALSE(st.password_changed);
  for (const auto& typed : st.typed_in_dialog) EXPECT_EQ(typed, "");  // nothing typed as a password
  EXPECT_TRUE(st.api_enabled);
  EXPECT_EQ(st.dhcp_clients, std::vector<std::string>{"ether1"});
  ASSERT_EQ(st.filter_rules.size(), cu.filter_rules.size() + 1);
  EXPECT_EQ(st.filter_rules[0], kFirewall.substr(kFirewall.find("chain=")));  // ahead of the defconf rules
  // Answers end at the prompt: only the dialogs' quiet times (2.8 s and
  // 2.2 s) and the 1.2 s pause are waited, not a quiet time per line.
  EXPECT_LT(took, 12.0);
}

TEST_F(MacBootstrapOnTheWire, SetUpUnitWithLeftOverPromptsReadsEachAnswer) {
  // The banner ends with a prompt before the first line is answered, and
  // Ctrl-C draws one more: prompts that belong to no line of the bootstrap.
  // Each answer must still be read as the answer to its own line.
  wifi_is_default_route();  // the bench with two links
  ConsoleUnit cu;
  cu.factory_fresh = false;
  cu.board_name = "";
  cu.model = "RBmAP2nD";
  cu.dhcp_clients = {"ether1"};
  cu.ether1_lease = "10.77.1.2/24";
  cu.filter_rules = {"chain=input action=accept connection-state=established,related comment=defconf"};
  cu.split_prompt = true;
  RouterOsConsole console(cu);
  auto& unit = start_unit(console, "s3cret");

  const Json r = bootstrap("s3cret");
  EXPECT_EQ(r, (Json{{"ok", true}, {"ip", "10.77.1.2"}, {"board", "RBmAP2nD"}, {"unit", "map"}}));
  const auto st = console.state();
  EXPECT_TRUE(st.refusals.empty()) << joined(st.refusals);
  EXPECT_EQ(st.dhcp_clients, std::vector<std::string>{"ether1"});  // the existing client counted
  ASSERT_EQ(st.filter_rules.size(), 2u);
  EXPECT_NE(st.filter_rules[0].find("ombrix-agent bootstrap"), std::string::npos);  // placed first
  // Both empty lines ran at the prompt; Ctrl-C dropped nothing typed.
  const std::vector<std::string> want = {"",
                                         "",
                                         "/system routerboard print",
                                         "/ip service enable api",
                                         "/ip dhcp-client print terse",
                                         kFirewallPrint,
                                         kFirewall,
                                         "/ip address print terse"};
  EXPECT_EQ(st.commands, want) << joined(st.commands);
  for (const auto& p : unit.seen().console_payloads) EXPECT_EQ(p.find("s3cret"), std::string::npos);
}

TEST_F(MacBootstrapOnTheWire, AddressArrivesOnTheSecondAttempt) {
  // The notebook has no 192.168.88.x address here, so a factory unit's
  // 192.168.88.1 is no address it can use: the search waits for the lease.
  cable_is_default_route();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> addresses;
  } cases[] = {{"no address until the DHCP server answers", {}},
               {"a factory unit with its 192.168.88.1", {{"192.168.88.1/24", "bridge"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleUnit cu;
    cu.factory_fresh = false;
    cu.addresses = c.addresses;
    cu.ether1_lease = "10.77.1.2/24";
    cu.bind_after_s = 2.0;
    RouterOsConsole console(cu);
    start_unit(console);
    const Json r = bootstrap();
    EXPECT_EQ(r.value("ip", ""), "10.77.1.2");
    int prints = 0;
    for (const auto& cmd : console.state().commands) prints += cmd == "/ip address print terse";
    EXPECT_EQ(prints, 2);
    unit_.reset();
  }
}

TEST_F(MacBootstrapOnTheWire, TwoBootstrapsLeaveOneApiRuleKeptOffTheWan) {
  cable_is_default_route();
  struct Case {
    const char* what;
    std::vector<std::string> rules;
  } cases[] = {
      {"a factory unit", ConsoleUnit{}.filter_rules},
      {"a unit with a rule left open by an earlier agent",
       {"chain=input protocol=tcp dst-port=8728 action=accept place-before=0 comment=\"ombrix-agent "
        "bootstrap\"",
        "chain=input action=drop in-interface-list=!LAN comment=\"defconf: drop all not coming from LAN\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleUnit cu;
    cu.factory_fresh = false;
    cu.ether1_lease = "10.77.1.2/24";
    cu.filter_rules = c.rules;
    RouterOsConsole console(cu);
    start_unit(console);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(bootstrap().value("ip", ""), "10.77.1.2") << round;
    const auto st = console.state();
    EXPECT_TRUE(st.refusals.empty()) << joined(st.refusals);
    int ours = 0;
    for (const auto& rule : st.filter_rules)
      if (rule.find("ombrix-agent bootstrap") != std::string::npos) {
        ++ours;
        EXPECT_NE(rule.find("in-interface-list=!WAN"), std::string::npos) << rule;
      }
    EXPECT_EQ(ours, 1) << joined(st.filter_rules);
    EXPECT_NE(st.filter_rules[0].find("ombrix-agent bootstrap"),
              std::string::npos);  // ahead of the drop rule
    unit_.reset();
  }
}

TEST_F(MacBootstrapOnTheWire, RefusedLoginAndNoUnit) {
  cable_is_default_route();
  ConsoleUnit cu;
  RouterOsConsole console(cu);
  start_unit(console, "right");
  expect_fault(bootstrap("wrong"), "OX-105", "Authentication failed: wrong username or password" + kHint);
  EXPECT_TRUE(console.state().commands.empty());

  // A MAC nobody answers for: three session starts, then OX-104.
  const Json r = run_in(*notebook_, [] { return mac_bootstrap("02:00:00:00:00:09", "admin", ""); });
  ASSERT_EQ(r.value("code", ""), "OX-104");
  EXPECT_EQ(r.value("detail", "")
                .rfind("MAC connect failed: No ACK received for session start (check the cable", 0),
            0u)
      << r.value("detail", "");
}

}  // namespace

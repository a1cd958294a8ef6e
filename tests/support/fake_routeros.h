#pragma once
// A RouterOS unit for tests: it speaks the API wire protocol (length-prefixed
// words, sentences ended by the empty word, !re / !done / !trap / !empty /
// !fatal replies) on a loopback address at port 8728, the port the agent
// always dials. Each fake takes its own 127.x.y.z address, so test programs
// running in parallel never meet.
//
// Profiles answer like factory-fresh units running RouterOS 7.19.2:
//   "map"  - a mAP 2nD with its default configuration (bridge of ether2 and
//            wlan1, 192.168.88.1/24, DHCP client on ether1, defconf firewall);
//   "knot" - a KNOT LTE board with "lte1" and an answer to
//            /interface/lte/monitor (current-operator, rssi, rsrp, ...).
// Tables hold texts only, as on the wire; ids and WireGuard key pairs are
// generated on add. The unit enforces RouterOS's rules on what is written
// (core/routeros_model.h: name clashes, one DHCP server per interface,
// duplicate addresses, place-before a missing id, references to an interface
// list it does not have; items on a bridge port shown invalid), with
// RouterOS's own words; a PPPoE client added without a name is named
// "pppoe-out1" (the first free number), as the unit names it.
//
// Scripting, in the order a command meets them:
//   never_answer()      the TCP connection is accepted, nothing is answered;
//   drop_at(cmd, n)     the connection closes when cmd arrives the n-th time;
//   on(cmd, handler)    a handler may answer (or pass with std::nullopt);
//   refuse(cmd, text)   cmd is answered with !trap =message=text;
//   fail_fetch(text)    /tool/fetch is answered with that trap;
//   refuse_login()      every /login gets "invalid user name or password (6)".
// `cmd` may be a command or a menu, in console or API form: "/ip address add",
// "/ip/address/add" and "/ip address" (every command on that menu) all work.
//
// Every sentence received is recorded (thread-safe) before it is answered, so
// a test may look at the record as soon as its client call has returned.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/routeros_model.h"

namespace testsupport {

using ombrix::Json;
using ApiSentence = std::vector<std::string>;

// One command sentence as the fake received it.
struct ApiRequest {
  ApiSentence words;            // the whole sentence
  std::string command;          // first word: "/ip/address/add"
  std::string menu;             // "/ip/address"
  std::string verb;             // "add"
  Json attrs = Json::object();  // the "=name=value" words in order, as texts

  bool has(const std::string& name) const { return attrs.contains(name); }
  std::string attr(const std::string& name) const;
};

// What the fake does with one command.
struct ApiAction {
  enum class Kind { reply, raw, drop, silence };
  Kind kind = Kind::reply;
  std::vector<ApiSentence> sentences;  // for reply: sent in order
  std::string bytes;                   // for raw: written exactly as given
  bool close_after = false;            // end the connection once sent (!fatal does)
  bool silent_after = false;           // answer nothing more on this connection

  // !re for every row (values written as texts), then !done; with no rows
  // "!empty" then "!done", as RouterOS 7.18 and later answer.
  static ApiAction rows(const Json& rows);
  static ApiAction done(const std::string& ret = "");
  static ApiAction trap(const std::string& message);
  static ApiAction fatal(const std::string& reason);
  static ApiAction reply(std::vector<ApiSentence> sentences);
  static ApiAction raw(std::string bytes);
  static ApiAction drop();     // close the connection without a word
  static ApiAction silence();  // answer nothing; the connection stays open
};

// Encodes words the way the API does (for raw replies built by hand).
std::string api_encode(const ApiSentence& words);
// "/ip address add" or "/ip/address/add/" -> "/ip/address/add".
std::string api_path(const std::string& text);

class FakeRouterOS {
 public:
  using Handler = std::function<std::optional<ApiAction>(const ApiRequest&)>;

  // Starts serving at once. An empty `address` picks a free 127.x.y.z.
  // Throws std::runtime_error for an unknown profile or when nothing binds.
  explicit FakeRouterOS(const std::string& profile = "map", const std::string& address = "", int port = 8728);
  ~FakeRouterOS();
  FakeRouterOS(const FakeRouterOS&) = delete;
  FakeRouterOS& operator=(const FakeRouterOS&) = delete;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // Closes the listening socket and every connection; called by the destructor.
  void stop();

  // --- credentials and modes ---
  // The one user the fake logs in, which must also be listed under /user; a
  // "/user set" of that user's password changes it for later logins, as on a
  // unit.
  void set_credentials(const std::string& user, const std::string& password);
  std::string login_user() const;
  void refuse_login(bool on = true);
  void never_answer(bool on = true);
  void drop_at(const std::string& command, int occurrence = 1);
  void refuse(const std::string& command, const std::string& message);
  void fail_fetch(const std::string& message);
  void on(const std::string& command, Handler handler);
  void clear_scripts();  // forgets drop_at, refuse, fail_fetch and on
  // RouterOS before 7.18 answered a print without rows with a bare !done.
  void set_empty_reply(bool on);

  // --- tables (menu in console or API form) ---
  Json table(const std::string& menu) const;  // array of rows
  void set_table(const std::string& menu, const Json& rows);
  std::string add_row(const std::string& menu, const Json& row);  // returns its .id
  // The first row whose `prop` equals `value`, or null.
  Json find_row(const std::string& menu, const std::string& prop, const std::string& value) const;
  // What a real unit would not hold as the tables stand (invalid items, an
  // interface served by two enabled DHCP servers); empty when all is well.
  std::vector<std::string> anomalies() const;

  // --- record ---
  std::vector<ApiSentence> received() const;
  std::vector<std::string> commands() const;  // first word of every sentence
  std::vector<ApiRequest> requests() const;
  void clear_record();
  int connections() const;       // accepted so far
  int open_connections() const;  // still open now

  // An address 127.x.y.z whose `port` is free right now (for a unit that
  // must not answer at all). The fake's constructor binds by itself.
  static std::string free_loopback_address(int port = 8728);

 private:
  struct Table {
    std::vector<Json> rows;  // objects of texts
    bool single = false;     // one item, set without an id (/system identity)
    unsigned next_id = 1;
  };
  struct Conn;

  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  ApiAction answer(Conn& c, const ApiRequest& rq);
  ApiAction answer_table(const ApiRequest& rq);
  std::string add_locked(Table& t, const std::string& menu, const ApiRequest& rq, std::string& trap);
  static bool matches(const std::string& key, const ApiRequest& rq);
  // The tables by console menu path, for the unit's rules; call with mu_ held.
  ombrix::routeros_model::TableLookup lookup_locked() const;

  std::string address_;
  int port_ = 8728;
  std::intptr_t listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
  std::map<std::string, Table> tables_;
  std::string user_ = "admin", password_;
  bool refuse_login_ = false, silent_ = false, empty_reply_ = true;
  struct Drop {
    std::string key;
    int occurrence;
    int seen = 0;
  };
  std::vector<Drop> drops_;
  std::vector<std::pair<std::string, std::string>> refusals_;
  std::optional<std::string> fetch_failure_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  Json lte_monitor_;
  std::vector<ApiRequest> record_;
  int accepted_ = 0;
};

}  // namespace testsupport

// The real router session over our API client, against a fake unit that
// speaks the wire protocol on its own loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/routeros_api.h"
#include "support/fake_routeros.h"
#include "support/wait.h"

using namespace ombrix;
using testsupport::ApiAction;
using testsupport::ApiRequest;
using testsupport::ApiSentence;
using testsupport::FakeRouterOS;
using testsupport::seconds_since;
using testsupport::wait_until;

namespace {

// The sentences after the login, which every session starts with.
std::vector<ApiSentence> after_login(const FakeRouterOS& unit) {
  // Each recorded sentence starts with its command word, so dropping those equal to /login leaves
  // only what the test itself caused the client to send, in the order the unit received it.
  auto all = unit.received();
  std::vector<ApiSentence> out;
  for (auto& s : all)
    if (s.at(0) != "/login") out.push_back(s);
  return out;
}

// Runs f and returns the text of the RouterError it throws, or the fixed marker if nothing was
// thrown; any other exception type is not caught and propagates out of the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RouterError& e) {
    return e.what();
  }
  return "<no error>";
}

// A session with a short time-out, for the tests of silence.
std::shared_ptr<RouterSession> quick_session(const FakeRouterOS& unit, double timeout = 0.3) {
  // Builds the Adapter directly over ApiConnection::open with the unit's own port, bypassing
  // connect_router so the read time-out in seconds can be chosen; 0.3 shows up in errors as "timed
  // out after 0.3 s".
  return std::make_shared<Adapter>(ApiConnection::open(unit.address(), unit.port(), "admin", "", timeout));
}

}  // namespace

// Table-driven: every case gets a fresh fake unit, so the recorded sentences and the result depend
// on that case alone.
TEST(Adapter, TranslatesEachCommandKind) {
  // sent is the exact list of wire sentences expected after login, including any lookup the
  // adapter makes on its own; result is compared only when error is empty.
  struct Case {
    const char* what;
    std::string path, cmd;
    Json params;
    std::vector<ApiSentence> sent;
    Rows result;        // checked when error is empty
    std::string error;  // the router's text, exactly
  };
  // Worked example for "set by name": the adapter first prints the menu, finds that the row named
  // wlan1 has id *3, then sends set with =.id=*3. For wlan9 no row matches, so the name goes out
  // unchanged and the unit's own refusal text comes back. Numbers and booleans are sent as texts,
  // 1350 as "1350" and false as "no", while the expected rows keep the types given.
  const std::vector<Case> cases = {
      {"print lists the menu",
       "/ip pool",
       "print",
       Json::object(),
       {{"/ip/pool/print"}},
       {{{".id", "*1"}, {"name", "default-dhcp"}, {"ranges", "192.168.88.10-192.168.88.254"}}},
       ""},
      {"print forwards its properties",
       "/interface",
       "print",
       {{".proplist", "name"}},
       {{"/interface/print", "=.proplist=name"}},
       {{{"name", "ether1"}}, {{"name", "ether2"}}, {{"name", "wlan1"}}, {{"name", "bridge"}}},
       ""},
      {"add returns the new id and the given properties",
       "/ip address",
       "add",
       {{"address", "10.9.8.1/24"}, {"interface", "ether2"}, {"comment", "ombrix lan"}},
       {{"/ip/address/add", "=address=10.9.8.1/24", "=interface=ether2", "=comment=ombrix lan"}},
       {{{".id", "*2"}, {"address", "10.9.8.1/24"}, {"interface", "ether2"}, {"comment", "ombrix lan"}}},
       ""},
      {"numbers and flags become texts",
       "/interface wireguard",
       "add",
       {{"name", "wg-hub"}, {"mtu", 1350}, {"disabled", false}},
       {{"/interface/wireguard/add", "=name=wg-hub", "=mtu=1350", "=disabled=no"}},
       {{{".id", "*1"}, {"name", "wg-hub"}, {"mtu", 1350}, {"disabled", false}}},
       ""},
      {"set with an id sends it unchanged",
       "/user",
       "set",
       {{".id", "*1"}, {"password", "n3w"}},
       {{"/user/set", "=.id=*1", "=password=n3w"}},
       {{{"password", "n3w"}}},
       ""},
      {"set by name looks the id up first",
       "/interface wireless",
       "set",
       {{".id", "wlan1"}, {"mode", "station"}, {"ssid", "shop"}},
       {{"/interface/wireless/print"}, {"/interface/wireless/set", "=.id=*3", "=mode=station", "=ssid=shop"}},
       {{{"mode", "station"}, {"ssid", "shop"}}},
       ""},
      {"set by an unknown name sends the name",
       "/interface wireless",
       "set",
       {{".id", "wlan9"}, {"ssid", "x"}},
       {{"/interface/wireless/print"}, {"/interface/wireless/set", "=.id=wlan9", "=ssid=x"}},
       {},
       "no such item"},
      {"set without id",
       "/system identity",
       "set",
       {{"name", "Ombrix-Edge"}},
       {{"/system/identity/set", "=name=Ombrix-Edge"}},
       {{{"name", "Ombrix-Edge"}}},
       ""},
      {"remove",
       "/ip address",
       "remove",
       {{".id", "*1"}},
       {{"/ip/address/remove", "=.id=*1"}},
       {Json::object()},
       ""},
      {"another command is called as it is",
       "/tool",
       "fetch",
       {{"url", "https://portal.example/health"},
        {"mode", "https"},
        {"check-certificate", "no"},
        {"output", "none"},
        {"http-method", "get"},
        {"duration", "8s"}},
       {{"/tool/fetch", "=url=https://portal.example/health", "=mode=https", "=check-certificate=no",
         "=output=none", "=http-method=get", "=duration=8s"}},
       {{{"status", "finished"}, {"downloaded", "0"}, {"total", "0"}, {"duration", "1s"}}},
       ""},
      {"extra blanks in the path",
       "/interface  wireguard   peers ",
       "print",
       Json::object(),
       {{"/interface/wireguard/peers/print"}},
       {},
       ""},
  };
  // A new unit per case keeps tables changed by an earlier add or set from leaking into later
  // cases.
  for (const auto& c : cases) {
    FakeRouterOS unit("map");
    auto ros = connect_router(unit.address(), "admin", "", false);
    Rows got;
    // got is assigned only if run returns; on a refusal it stays empty and err holds the router's
    // text.
    const std::string err = error_of([&] { got = ros->run(c.path, c.cmd, c.params); });
    // Sentences are checked even for the failing case, because the lookup print must still precede
    // the set that the unit refuses.
    EXPECT_EQ(after_login(unit), c.sent) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(err, "<no error>") << c.what;
      // Both sides are converted to Json so rows mixing texts, numbers and booleans compare
      // structurally.
      EXPECT_EQ(Json(got), Json(c.result)) << c.what;
    } else {
      EXPECT_EQ(err, c.error) << c.what;
    }
  }
}

// Checks that writes land in the fake's own state and that later prints through the session read
// them back.
TEST(Adapter, ChangesReachTheUnit) {
  FakeRouterOS unit("map");
  auto ros = connect_router(unit.address(), "admin", "", false);
  ros->run("/interface wireless", "set", {{".id", "wlan1"}, {"ssid", "shop"}, {"disabled", "no"}});
  // find_row reads the unit's table directly, so this sees the stored value rather than anything
  // the session echoes.
  EXPECT_EQ(unit.find_row("/interface wireless", "name", "wlan1").value("ssid", ""), "shop");
  ros->run("/system identity", "set", {{"name", "site-7"}});
  EXPECT_EQ(ros->run("/system identity", "print").at(0)["name"], "site-7");
  // Flags come back as booleans, other values as the unit's texts.
  const Row client = ros->run("/ip dhcp-client", "print").at(0);
  // The same print yields a boolean for the flag and plain text for the interface name.
  EXPECT_EQ(client["disabled"], false);
  EXPECT_EQ(client["interface"], "ether1");
  // The load figure stays a text, not a number.
  EXPECT_EQ(ros->run("/system resource", "print").at(0)["cpu-load"], "3");
}

// The add reply carries only the id and the given properties; a property the unit generates
// appears only on a later print.
TEST(Adapter, PrintAfterAddReadsGeneratedProperties) {
  FakeRouterOS unit("map");
  auto ros = connect_router(unit.address(), "admin", "", false);
  const Rows added = ros->run("/interface wireguard", "add",
                              {{"name", "wg-hub"}, {"comment", "tunnel out to hub"}, {"listen-port", 13231}});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_FALSE(added[0].contains("public-key"));
  const Rows listed = ros->run("/interface wireguard", "print");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0][".id"], added[0][".id"]);
  // listen-port was sent as the number 13231 and comes back as the text "13231".
  EXPECT_EQ(listed[0]["listen-port"], "13231");
  const std::string key = listed[0].value("public-key", "");
  // The key is generated by the unit, so only its shape is checked: 44 characters ending in '='.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
}

// The "knot" profile is the one with an LTE interface named lte1.
TEST(Adapter, LteInfoBecomesMonitorOnce) {
  FakeRouterOS unit("knot");
  auto ros = connect_router(unit.address(), "admin", "", false);
  const Rows lte = ros->run("/interface lte", "print");
  ASSERT_EQ(lte.size(), 1u);
  EXPECT_EQ(lte[0]["name"], "lte1");
  EXPECT_EQ(lte[0]["running"], true);
  // Clearing the record makes the next after_login hold only the sentence produced by the info
  // request.
  unit.clear_record();
  // The adapter turns a print on the "lte info" menu into a monitor command: the number parameter
  // is sent as numbers, and once keeps its empty value as "=once=".
  const Rows info = ros->run("/interface lte info", "print", {{"once", ""}, {"number", "lte1"}});
  EXPECT_EQ(after_login(unit),
            (std::vector<ApiSentence>{{"/interface/lte/monitor", "=numbers=lte1", "=once="}}));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["current-operator"], "Telia");
  EXPECT_EQ(info[0]["registration-status"], "registered");
  EXPECT_EQ(info[0]["rssi"], "-67dBm");
  // A unit without that interface refuses in its own words.
  EXPECT_EQ(error_of([&] {
              ros->run("/interface lte info", "print", {{"once", ""}, {"number", "lte2"}});
            }),
            "no such item");
}

TEST(Adapter, RouterTextsPassThroughUnchanged) {
  // The empty text is included on purpose: a refusal without a message is replaced by a fixed
  // sentence instead of an empty error.
  const std::vector<std::string> texts = {
      "failure: already have such address",
      "input does not match any value of interface",
      "value of mtu=9999 out of range (0..65535)",
      "failure: closing connection: <302 Found \"https://x\"> 10.0.0.1:443 (4)",
      "",
  };
  for (const auto& text : texts) {
    FakeRouterOS unit("map");
    // refuse makes the fake answer that one command with a trap carrying the given text.
    unit.refuse("/ip address add", text);
    auto ros = connect_router(unit.address(), "admin", "", false);
    const std::string want = text.empty() ? "the router refused the command without a message" : text;
    EXPECT_EQ(error_of([&] { ros->run("/ip address", "add", {{"address", "1.2.3.4/24"}}); }), want);
    // A refusal leaves the session usable.
    EXPECT_EQ(ros->run("/system identity", "print").at(0)["name"], "MikroTik");
  }
  // A separate unit checks that a failed fetch reports the fetch's own failure text and nothing
  // else.
  FakeRouterOS unit("map");
  unit.fail_fetch("failure: connection timeout");
  auto ros = connect_router(unit.address(), "admin", "", false);
  EXPECT_EQ(error_of([&] {
              ros->run("/tool", "fetch", {{"url", "https://x/health"}});
            }),
            "failure: connection timeout");
  // An unknown menu and an unknown command on a known menu give two different texts from the unit,
  // and both pass through as they are.
  EXPECT_EQ(error_of([&] { ros->run("/ip nothing", "print"); }), "no such command prefix");
  EXPECT_EQ(error_of([&] { ros->run("/ip address", "frobnicate"); }), "no such command");
}

// set_empty_reply switches between two ways the fake answers a print of an empty table; both must
// give zero rows and leave the stream aligned.
TEST(Adapter, EmptyTablesOnOldAndNewRouters) {
  for (bool new_style : {true, false}) {
    FakeRouterOS unit("map");
    unit.set_empty_reply(new_style);
    auto ros = connect_router(unit.address(), "admin", "", false);
    EXPECT_TRUE(ros->run("/interface wireguard peers", "print").empty()) << new_style;
    // If an empty reply left a stray word behind, this print would read it and return the wrong
    // row count.
    EXPECT_EQ(ros->run("/ip pool", "print").size(), 1u) << new_style;  // still in step
  }
}

// Every case also checks that the very first sentence is a single /login carrying name and
// password in plain form.
TEST(Connect, LoginOutcomes) {
  struct Case {
    const char* what;
    std::function<void(FakeRouterOS&)> script;
    std::string user, password;
    std::string error;  // "" = logs in
  };
  const std::vector<Case> cases = {
      {"right credentials", [](FakeRouterOS& u) { u.set_credentials("admin", "s3cret"); }, "admin", "s3cret",
       ""},
      {"wrong password", [](FakeRouterOS& u) { u.set_credentials("admin", "s3cret"); }, "admin", "nope",
       "login failed: invalid user name or password (6)"},
      {"login refused", [](FakeRouterOS& u) { u.refuse_login(); }, "admin", "",
       "login failed: invalid user name or password (6)"},
      {"user not listed on the unit",
       [](FakeRouterOS& u) {
         // Replacing the user table leaves only "ops", so admin is not a known user.
         u.set_table("/user", Json::array({{{"name", "ops"}, {"group", "full"}}}));
       },
       "admin", "", "login failed: invalid user name or password (6)"},
      {"user disabled on the unit",
       [](FakeRouterOS& u) {
         u.set_table("/user", Json::array({{{"name", "admin"}, {"group", "full"}, {"disabled", "true"}}}));
       },
       "admin", "", "login failed: invalid user name or password (6)"},
      {"trap, then the unit hangs up",
       [](FakeRouterOS& u) {
         // The trap comes before the hang-up, so the reported failure must be the login refusal,
         // not the closed connection.
         u.on("/login", [](const ApiRequest&) {
           auto a = ApiAction::reply({{"!trap", "=message=invalid user name or password (6)"}});
           a.close_after = true;
           return std::optional<ApiAction>(a);
         });
       },
       "admin", "", "login failed: invalid user name or password (6)"},
      {"pre-6.43 challenge",
       [](FakeRouterOS& u) {
         // A done reply carrying one extra word is treated as the older challenge login, which the
         // client refuses to answer.
         u.on("/login", [](const ApiRequest&) {
           return std::optional<ApiAction>(ApiAction::done("ebddd18303a54111e2dea05a92ab46b4"));
         });
       },
       "admin", "",
       "login failed: the router asked for the challenge login of RouterOS before 6.43; "
       "RouterOS 7.19 or later is required"},
      {"unit hangs up at once", [](FakeRouterOS& u) { u.drop_at("/login"); }, "admin", "",
       "connection closed"},
      {"fatal at login",
       [](FakeRouterOS& u) {
         u.on("/login", [](const ApiRequest&) {
           return std::optional<ApiAction>(ApiAction::fatal("too many commands before login"));
         });
       },
       "admin", "", "the router ended the session: too many commands before login"},
  };
  for (const auto& c : cases) {
    FakeRouterOS unit("map");
    c.script(unit);
    // The returned session is discarded at once; only the thrown text matters here.
    const std::string err = error_of([&] { connect_router(unit.address(), c.user, c.password, false); });
    if (c.error.empty())
      EXPECT_EQ(err, "<no error>") << c.what;
    else
      EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.what << ": " << err;
    // received is never empty in a passing case, because the login is always sent first.
    const auto sent = unit.received();
    ASSERT_FALSE(sent.empty()) << c.what;
    EXPECT_EQ(sent[0], (ApiSentence{"/login", "=name=" + c.user, "=password=" + c.password})) << c.what;
  }
}

TEST(Connect, NoServiceIsARefusedConnection) {
  // An address on which nothing listens, so the connect is refused at once; the message names the
  // default port 8728.
  const std::string addr = FakeRouterOS::free_loopback_address();
  const std::string err = error_of([&] { connect_router(addr, "admin", "", false); });
  EXPECT_EQ(err, "cannot connect to " + addr + ":8728: connection refused");
  // A five-part address is rejected as text, before any connect is tried.
  EXPECT_NE(
      error_of([&] { connect_router("192.168.88.1.5", "admin", "", false); }).find("not an IPv4 address"),
      std::string::npos);
}

TEST(Connect, HandshakeThatNeverCompletesTimesOut) {
  // A listener with a full accept queue drops further handshakes, as an
  // unreachable unit would: the connect itself must give up.
  const std::string addr = FakeRouterOS::free_loopback_address();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8728);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Backlog 0 keeps the accept queue as small as the kernel allows; accept is never called, so the
  // non-blocking fillers below occupy it.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
    // The pause lets each filler's handshake settle before the next one is started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Opening with a 0.5 s bound must end with an error naming the address, port and that bound.
  const std::string err = error_of([&] { ApiConnection::open(addr, 8728, "admin", "", 0.5); });
  EXPECT_EQ(err, "cannot connect to " + addr + ":8728: timed out after 0.5 s");
  for (int f : fillers) ::close(f);
  ::close(listener);
}

// connect_router uses a 10 s bound of its own; the range below allows for scheduling slack without
// accepting a hang.
TEST(Connect, SilentUnitTimesOutAfterTenSeconds) {
  FakeRouterOS unit("map");
  // The unit accepts the connection but never replies, not even to the login.
  unit.never_answer();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string err = error_of([&] { connect_router(unit.address(), "admin", "", false); });
  const double took = seconds_since(t0);
  EXPECT_EQ(err, "timed out after 10 s waiting for the router at " + unit.address() + ":8728 to answer");
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 20.0);
}

// The first print succeeds, which shows the login completed before the unit goes silent.
TEST(Session, UnitFallingSilentMidSessionTimesOut) {
  FakeRouterOS unit("map");
  auto ros = quick_session(unit);
  ros->run("/system identity", "print");
  unit.never_answer();
  EXPECT_NE(error_of([&] { ros->run("/ip address", "print"); }).find("timed out after 0.3 s"),
            std::string::npos);
  // The reply may still arrive later; the stream cannot be trusted, so the
  // session stays broken instead of reading a stale answer.
  unit.never_answer(false);
  // The second failure happens even though the unit answers again, because the session marked
  // itself broken after the time-out.
  EXPECT_NE(error_of([&] { ros->run("/system identity", "print"); }).find("no longer usable"),
            std::string::npos);
}

// talk sends a raw sentence below the adapter, so no once word is added here.
TEST(Session, MonitorWithoutOnceNeverEndsAndTimesOut) {
  // The fake streams like a real unit when `once` is missing; the read bound
  // turns that into an error rather than a hang.
  FakeRouterOS unit("knot");
  // The 0.3 s bound here is what turns the never-ending stream into an error.
  auto conn = ApiConnection::open(unit.address(), unit.port(), "admin", "", 0.3);
  EXPECT_NE(error_of([&] {
              conn->talk({"/interface/lte/monitor", "=numbers=lte1"});
            }).find("timed out"),
            std::string::npos);
}

// drop_at makes the unit close the connection when that command arrives, before any reply is sent.
TEST(Session, DroppedConnectionFailsThisAndEveryLaterCommand) {
  FakeRouterOS unit("map");
  unit.drop_at("/interface wireguard add");
  auto ros = connect_router(unit.address(), "admin", "", false);
  // Commands before the drop still work.
  ros->run("/interface wireguard", "print");
  EXPECT_EQ(error_of([&] {
              ros->run("/interface wireguard", "add", {{"name", "wg-hub"}});
            }),
            "connection closed by the router at " + unit.address() + ":8728 before its reply was complete");
  // Counting what the unit received shows that a broken session fails locally without writing
  // anything more.
  const auto sent_before = unit.received().size();
  EXPECT_EQ(error_of([&] { ros->run("/interface wireguard", "print"); }),
            "connection to the router is no longer usable: connection closed by the router at " +
                unit.address() + ":8728 before its reply was complete");
  // The count is unchanged, so the later print was refused without any bytes being written to the
  // unit.
  EXPECT_EQ(unit.received().size(), sent_before);  // nothing more went out
}

// Each case replaces the print reply with raw bytes, optionally followed by a hang-up, and expects
// a reason containing error_part.
TEST(Session, MalformedRepliesEndTheCommandWithAReason) {
  struct Case {
    const char* what;
    std::string bytes;
    bool then_close;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"reserved length byte", std::string("\xF8\x01", 2), false, "invalid length prefix byte 0xF8"},
      {"4 GiB word", std::string("\xF0\xFF\xFF\xFF\xFF", 5), false,
       "a word of 4294967295 bytes was announced"},
      {"closed mid-word", testsupport::api_encode({"!re"}).substr(0, 2), true,
       "before its reply was complete"},
      {"closed mid-sentence", std::string("\x03!re\x06=a=bcd", 11), true, "before its reply was complete"},
      {"word shorter than announced", std::string("\x40!re", 4), true, "before its reply was complete"},
      {"unknown reply word", testsupport::api_encode({"!hello", "=x=1"}), false,
       "unexpected reply word '!hello'"},
      {"not a reply word at all",
       testsupport::api_encode({"=name=ether1"}) + testsupport::api_encode({"!done"}), false,
       "unexpected reply word '=name=ether1'"},
      {"rows, no !done, silence", testsupport::api_encode({"!re", "=name=x"}), false, "timed out"},
      {"fatal", testsupport::api_encode({"!fatal", "session terminated on request"}), true,
       "the router ended the session: session terminated on request"},
  };
  // After any of these replies, every later command on the same session must report that it is no
  // longer usable.
  for (const auto& c : cases) {
    FakeRouterOS unit("map");
    // The handler captures c by reference; it runs only while this iteration's unit and c are
    // alive.
    unit.on("/ip address print", [&](const ApiRequest&) {
      auto a = ApiAction::raw(c.bytes);
      a.close_after = c.then_close;
      return std::optional<ApiAction>(a);
    });
    // The short time-out is what ends the case that sends rows without a done.
    auto ros = quick_session(unit);
    const std::string err = error_of([&] { ros->run("/ip address", "print"); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(error_of([&] { ros->run("/system identity", "print"); }).find("no longer usable"),
              std::string::npos)
        << c.what;
  }
}

// Four threads send 40 commands each, alternating between replies of 1 and 11 rows; interleaved
// replies would show up as a wrong count or wrong content.
TEST(Session, CommandsFromManyThreadsDoNotInterleave) {
  FakeRouterOS unit("map");
  auto ros = connect_router(unit.address(), "admin", "", false);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          // Adding t makes neighbouring threads start on different commands, so both kinds overlap
          // in time.
          if ((t + i) % 2) {
            const Rows r = ros->run("/system identity", "print");
            if (r.size() != 1 || r[0]["name"] != "MikroTik") ++wrong;
          } else {
            const Rows r = ros->run("/ip firewall filter", "print");
            // Row 4's comment checks content as well as count, catching rows taken from another
            // reply.
            if (r.size() != 11 || r[4]["comment"] != "defconf: drop all not coming from LAN") ++wrong;
          }
        } catch (const RouterError&) {
          // Any error counts as a failure; the test expects none.
          ++failed;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST(Session, DiscardingTheSessionClosesItsConnection) {
  FakeRouterOS unit("map");
  auto ros = connect_router(unit.address(), "admin", "", false);
  ros->run("/system identity", "print");
  EXPECT_EQ(unit.open_connections(), 1);
  // Dropping the last reference must close the socket; the fake notices asynchronously, so the
  // wait below polls for up to 2.0 s.
  ros.reset();
  wait_until([&] { return unit.open_connections() == 0; }, 2.0, 10);
  EXPECT_EQ(unit.open_connections(), 0);
}

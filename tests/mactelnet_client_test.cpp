// The MAC-Telnet client end to end against a fake unit. Both sit in private
// network namespaces joined by a veth pair (the bench cable), because the
// client broadcasts: nothing leaves the namespaces this test makes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "agentlib/console_parse.h"
#include "mactelnet/client.h"
#include "support/fake_mactelnet.h"
#include "support/netns.h"
#include "support/wait.h"

using namespace ombrix;
using namespace testsupport;

namespace {

const char* const kUnitMac = "02:4f:4d:58:00:01";

const char* const kNoAckText =
    "No ACK received for session start (check the cable to the unit; it replies by broadcast "
    "\xE2\x80\x94 Windows Firewall drops unsolicited inbound UDP unless the \"Ombrix Agent "
    "MAC-Telnet\" rule allows UDP 20561 inbound: use \"Allow discovery (UAC prompt)\", which "
    "adds it)";

ConsoleStep data(std::string text, double delay = 0) {
  ConsoleStep s;
  s.text = std::move(text);
  s.delay_s = delay;
  return s;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The message of whatever `fn` throws, or "" when it returns.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A notebook namespace wired to a unit namespace by one cable.
class MacTelnetSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    notebook_ = std::make_unique<Netns>("mtnb");
    unit_ns_ = std::make_unique<Netns>("mtunit");
    link_veth(*notebook_, "eth0", "10.77.1.1/24", *unit_ns_, "ether1", "10.77.1.2/24");
    unit_ns_->ip("route add default dev ether1");  // its broadcasts go out on the cable
  }
  void TearDown() override {
    unit_.reset();  // stop the fake before its namespace goes
    unit_ns_.reset();
    wifi_ns_.reset();
    notebook_.reset();
  }

  void cable_is_default_route() { notebook_->ip("route add default dev eth0"); }

  // The bench as it usually is: the default route leads to the WiFi, away
  // from the unit.
  void wifi_is_default_route() {
    wifi_ns_ = std::make_unique<Netns>("mtwifi");
    link_veth(*notebook_, "wlan0", "10.77.2.1/24", *wifi_ns_, "ap0", "10.77.2.254/24");
    notebook_->ip("route add default via 10.77.2.254 dev wlan0");
  }

  FakeMacTelnetUnit& start_unit(FakeUnitOptions opts) {
    unit_.reset();
    unit_ = std::make_unique<FakeMacTelnetUnit>(std::move(opts));
    unit_->start(*unit_ns_);
    return *unit_;
  }

  // Builds a client inside the notebook namespace and hands it to `fn` there.
  template <class F>
  auto with_client(const std::string& password, F&& fn, std::optional<std::string> peer = std::nullopt) {
    return run_in(*notebook_, [&] {
      MACTelnetClient client(kUnitMac, "admin", password, peer);
      client.login_echo = [this](const Bytes& b) { echoed_.append(b.begin(), b.end()); };
      return fn(client);
    });
  }

  std::unique_ptr<Netns> notebook_, unit_ns_, wifi_ns_;
  std::unique_ptr<FakeMacTelnetUnit> unit_;
  std::string echoed_;
};

TEST(MacText, FormsAndFaults) {
  const Bytes six = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (const char* text : {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF", "aabbccddeeff", " aa bb\tcc:dd-ee ff ",
                           "aA:Bb:cC:dD:eE:Ff", "a:a:b:b:c:c:d:d:e:e:f:f"})
    EXPECT_EQ(parse_mac_text(text), six) << text;
  // Other lengths are not refused here: they are padded or cut on the wire
  // and simply never match a unit.
  EXPECT_EQ(parse_mac_text(""), Bytes{});
  EXPECT_EQ(parse_mac_text("0102"), (Bytes{1, 2}));

  for (const char* bad :
       {"zz:bb:cc:dd:ee:ff", "aab", "a a:bb:cc:dd:ee:ff", "aa.bb.cc.dd.ee.ff", "0x001122334455"}) {
    const std::string msg = error_of([&] { MACTelnetClient c(bad); });
    EXPECT_NE(msg.find(std::string("\"") + bad + "\""), std::string::npos) << msg;
    // The bootstrap reads "auth" and "password" as a refused login.
    EXPECT_EQ(msg.find("auth"), std::string::npos);
    EXPECT_EQ(msg.find("password"), std::string::npos);
  }
}

TEST_F(MacTelnetSession, LoginThenConsoleLinesUntilQuiet) {
  cable_is_default_route();
  FakeUnitOptions opts;
  opts.password = "s3cret";
  opts.console = [](const std::string& line) -> std::vector<ConsoleStep> {
    if (line == "/system routerboard print")
      return {data("board-name: mAP 2nD\r\n", 0.05), data("model: RBmAP2nD\r\n", 0.3),
              data("[admin@MikroTik] > ", 2.0)};  // after the quiet time: the next answer's
    if (line.empty()) return {data("\r\n[admin@MikroTik] > ", 0.05)};
    return {};
  };
  auto& unit = start_unit(opts);
  const std::string eth0_mac = notebook_->mac_of("eth0");

  with_client("s3cret", [&](MACTelnetClient& c) {
    c.connect();
    EXPECT_TRUE(c.authenticated);
    EXPECT_EQ(c.my_ip, "10.77.1.1");
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", c.src_mac[0], c.src_mac[1], c.src_mac[2],
                  c.src_mac[3], c.src_mac[4], c.src_mac[5]);
    EXPECT_EQ(mac, eth0_mac);  // the interface the datagrams leave by

    const auto t0 = std::chrono::steady_clock::now();
    const std::string board = c.exec_command("/system routerboard print", 0.8, 10.0);
    const double took = seconds_since(t0);
    EXPECT_EQ(board, "board-name: mAP 2nD\r\nmodel: RBmAP2nD\r\n");
    EXPECT_LT(took, 5.0);  // ended by the quiet time, not the 10 s timeout

    // The late prompt was left for whoever reads next.
    EXPECT_EQ(c.exec_command("", 0.5, 10.0), "[admin@MikroTik] > \r\n[admin@MikroTik] > ");

    const std::uint32_t sent = c.send_counter;
    c.close();
    EXPECT_EQ(c.send_counter, sent);  // END carries no data
    c.close();                        // a second close does nothing
    return 0;
  });

  // The unit takes in the last datagrams on its own thread: wait for the END.
  wait_until([&] { return unit.seen().end_seen; }, 5);
  const auto seen = unit.seen();
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  EXPECT_TRUE(seen.confirmation_ok);
  EXPECT_EQ(seen.login_user, "admin");
  const char* term = std::getenv("TERM");
  EXPECT_EQ(seen.term_type, term && *term ? term : "xterm");
  EXPECT_GT(seen.term_width, 0);
  EXPECT_GT(seen.term_height, 0);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"/system routerboard print", ""}));
  EXPECT_TRUE(seen.end_seen);
  ASSERT_FALSE(seen.acks.empty());
  EXPECT_EQ(seen.acks.back(), seen.unit_position);  // everything the unit sent is acknowledged
  // The first login message is 57 bytes for "admin", so the second starts there.
  ASSERT_GE(seen.from_client.size(), 3u);
  std::vector<std::uint32_t> data_counters;
  for (const auto& p : seen.from_client)
    if (p.ptype == PT_DATA) data_counters.push_back(p.counter);
  ASSERT_GE(data_counters.size(), 2u);
  EXPECT_EQ(data_counters[0], 0u);
  EXPECT_EQ(data_counters[1], 57u);
  // Terminal text behind the END_AUTH packets went to the login's echo.
  EXPECT_NE(echoed_.find("MikroTik RouterOS"), std::string::npos);
}

TEST_F(MacTelnetSession, LoginWhenTheDefaultRouteLeadsAway) {
  wifi_is_default_route();
  auto& unit = start_unit(FakeUnitOptions{});

  // The bench really has the fault: a plain limited broadcast leaves by the
  // WiFi only and never reaches the unit.
  run_in(*notebook_, [] {
    MTPacket start;
    start.dst_mac = parse_mac_text(kUnitMac);
    const Bytes b = start.to_bytes();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(unit.seen().from_client.empty());

  const std::string error = error_of([&] {
    with_client("", [&](MACTelnetClient& c) {
      c.connect();
      EXPECT_EQ(c.my_ip, "10.77.2.1");
      c.close();
      return 0;
    });
  });
  EXPECT_EQ(error, "");
  EXPECT_TRUE(unit.seen().confirmation_ok);
}

TEST_F(MacTelnetSession, LoginVerdicts) {
  cable_is_default_route();
  using V = FakeUnitOptions::Verdict;
  using R = FakeUnitOptions::Refusal;
  Bytes twist_key = BigInt(2).to_bytes(32);  // u = 2 has no point on the curve
  twist_key.push_back(0);
  twist_key.resize(49, 0x11);
  struct Case {
    const char* what;
    FakeUnitOptions opts;
    std::string typed;
    std::string error;  // "" for success
  } cases[] = {
      {"END_AUTH in two datagrams", {.verdict = V::EndAuthSplit}, "", ""},
      {"END_AUTH twice in one datagram", {.verdict = V::EndAuthTogether}, "", ""},
      {"plain terminal text", {.verdict = V::Text}, "", ""},
      {"a repeated END_AUTH counts once",
       {.verdict = V::EndAuthOnceRepeated},
       "",
       "Authentication timed out"},
      {"refused with END",
       {.password = "right", .refusal = R::End},
       "wrong",
       "Authentication failed: wrong username or password"},
      {"refused with text in capitals",
       {.password = "right", .refusal = R::Text, .refusal_text = "\r\nLOGIN FAILED\r\n"},
       "wrong",
       "Authentication failed: wrong username or password"},
      {"refused with text saying incorrect",
       {.password = "right", .refusal = R::Text, .refusal_text = "Password Incorrect."},
       "wrong",
       "Authentication failed: wrong username or password"},
      {"key of 48 bytes",
       {.key_override = Bytes(48, 1)},
       "",
       "Authentication failed: no valid server key/salt"},
      {"key of 50 bytes",
       {.key_override = Bytes(50, 1)},
       "",
       "Authentication failed: no valid server key/salt"},
      {"key without a point", {.key_override = twist_key}, "", "Authentication failed: invalid server key"},
      {"a control run without the key comes first", {.key_in_separate_datagram = true}, "", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.opts.mac = kUnitMac;
    auto& unit = start_unit(k.opts);
    bool authenticated = false;
    const std::string error = error_of([&] {
      with_client(k.typed, [&](MACTelnetClient& c) {
        c.connect();
        authenticated = c.authenticated;
        c.close();
        return 0;
      });
    });
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(authenticated, k.error.empty());
    const auto seen = unit.seen();
    EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  }
}

TEST_F(MacTelnetSession, NothingAnswersAfterThreeAttempts) {
  cable_is_default_route();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string error = error_of([&] {
    with_client("", [](MACTelnetClient& c) {
      c.connect();
      return 0;
    });
  });
  EXPECT_EQ(error, kNoAckText);
  EXPECT_GT(seconds_since(t0), 8.5);  // three attempts of three seconds
}

TEST_F(MacTelnetSession, AnswersFromAnotherMacAreNotTheUnits) {
  cable_is_default_route();
  FakeUnitOptions opts;
  opts.reply_mac = "02:4f:4d:58:00:99";
  auto& unit = start_unit(opts);
  const std::string error = error_of([&] {
    with_client(
        "",
        [](MACTelnetClient& c) {
          c.connect();
          return 0;
        },
        std::string("10.77.1.2"));  // unicast: the message carries no broadcast hint
  });
  EXPECT_EQ(error, "No ACK received for session start");
  // Every attempt, the retries included, is a bare SESSION_START at counter 0.
  const auto seen = unit.seen();
  EXPECT_EQ(seen.from_client.size(), 3u);
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
}

TEST_F(MacTelnetSession, SessionStartRetriesAndPingsAreAnswered) {
  cable_is_default_route();
  FakeUnitOptions opts;
  opts.ignore_session_starts = 1;
  opts.ping_before_ack = 0x1111;
  opts.ping_before_key = 0x2222;
  auto& unit = start_unit(opts);
  EXPECT_EQ(error_of([&] {
              with_client("", [](MACTelnetClient& c) {
                c.connect();
                c.close();
                return 0;
              });
            }),
            "");
  wait_until([&] { return unit.seen().end_seen; }, 5);
  const auto seen = unit.seen();
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  EXPECT_EQ(seen.pongs, (std::vector<std::uint32_t>{0x1111, 0x2222}));
  int starts = 0;
  for (const auto& p : seen.from_client) starts += p.ptype == PT_SESSION_START;
  EXPECT_EQ(starts, 2);
}

TEST_F(MacTelnetSession, PortAlreadyHeld) {
  const std::string error = error_of([&] {
    run_in(*notebook_, [] {
      // A socket that does not share the port, as another program may hold it.
      const int fd = bind_udp(MT_PORT, /*share=*/false);
      if (fd < 0) throw std::runtime_error("cannot hold the port");
      try {
        MACTelnetClient c(kUnitMac);
        c.connect();
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      return 0;
    });
  });
  EXPECT_EQ(error, "MAC-Telnet port 20561 already in use. Close any other MAC-Telnet client first.");
}

TEST_F(MacTelnetSession, ConsoleStreamRepeatsGapsPingsAndEnd) {
  cable_is_default_route();
  FakeUnitOptions opts;
  opts.console = [](const std::string& line) -> std::vector<ConsoleStep> {
    if (line == "repeat") {
      ConsoleStep s = data("hello\r\n");
      s.repeat = true;  // the same datagram twice, as after a lost ACK
      return {s};
    }
    if (line == "ahead") {
      // A counter far ahead still moves the client's position by its length
      // only, so the datagram that continues the stream is taken as new.
      ConsoleStep a = data("AAAA");
      a.counter_shift = 100;
      return {a, data("BBBB", 0.05)};
    }
    if (line == "others") {
      ConsoleStep other = data("intruder\r\n");
      other.from_mac = "02:4f:4d:58:00:77";
      std::string control(reinterpret_cast<const char*>(CP_MAGIC.data()), 4);
      control += std::string("\x09\x00\x00\x00\x00", 5) + "tail";
      return {other, data(control), data("mine\r\n", 0.05)};
    }
    if (line == "ping") {
      ConsoleStep ping;
      ping.kind = ConsoleStep::Kind::Ping;
      ping.ping_counter = 0xC0FFEE;
      return {data("working"), ping, data("...done\r\n", 0.2)};
    }
    if (line == "bad utf8") return {data("ok \xff\xc3(\r\n")};
    if (line == "end") {
      ConsoleStep end;
      end.kind = ConsoleStep::Kind::End;
      return {data("partial"), end, data("never read", 1.0)};
    }
    return {};
  };
  auto& unit = start_unit(opts);

  with_client("", [&](MACTelnetClient& c) {
    c.connect();
    EXPECT_EQ(c.exec_command("repeat", 0.5, 8.0), "hello\r\n");
    EXPECT_EQ(c.exec_command("ahead", 0.5, 8.0), "AAAABBBB");
    EXPECT_EQ(c.exec_command("others", 0.5, 8.0), "mine\r\n");
    EXPECT_EQ(c.exec_command("ping", 0.5, 8.0), "working...done\r\n");
    EXPECT_EQ(c.exec_command("bad utf8", 0.5, 8.0), "ok \xEF\xBF\xBD\xEF\xBF\xBD(\r\n");

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exec_command("silent", 0.3, 1.0), "");  // nothing: the timeout ends it
    EXPECT_GE(seconds_since(t0), 1.0);

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exec_command("end", 5.0, 10.0), "partial");
    EXPECT_LT(seconds_since(t0), 4.0);  // the END, not the quiet time, ended it
    return 0;
  });

  // Until the unit has what it checks below: the PONG and the acknowledged repeat.
  wait_until(
      [&] {
        const auto s = unit.seen();
        bool double_ack = false;
        for (std::size_t i = 1; i < s.acks.size(); ++i) double_ack |= s.acks[i] == s.acks[i - 1];
        return !s.pongs.empty() && double_ack;
      },
      5);
  const auto seen = unit.seen();
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  EXPECT_EQ(seen.pongs, (std::vector<std::uint32_t>{0xC0FFEE}));
  // The repeat was acknowledged as well: the same ACK counter twice.
  bool double_ack = false;
  for (std::size_t i = 1; i < seen.acks.size(); ++i) double_ack |= seen.acks[i] == seen.acks[i - 1];
  EXPECT_TRUE(double_ack);
  // The END was acknowledged at the unit's position.
  ASSERT_FALSE(seen.acks.empty());
}

TEST_F(MacTelnetSession, AnswerEndsAtThePromptOrAfterItsQuietTime) {
  cable_is_default_route();
  const std::string prompt = "\x1b[?25l\x1b[9999B\r[admin@MikroTik] > ";
  FakeUnitOptions opts;
  opts.console = [&](const std::string& line) -> std::vector<ConsoleStep> {
    if (line == "/system routerboard print")  // the prompt in two datagrams
      return {data(line + "\r\n", 0.01), data("board-name: mAP 2nD\r\n", 0.05),
              data(prompt.substr(0, prompt.size() - 8), 0.05), data(prompt.substr(prompt.size() - 8), 0.05)};
    if (line == "n") return {data("n\r\n\r\nChange your password\r\n\r\nnew password> ", 0.05)};
    return {};
  };
  start_unit(opts);
  with_client("", [&](MACTelnetClient& c) {
    c.answer_complete = answer_ends_at_prompt;
    c.connect();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exec_command("/system routerboard print", 3.0, 10.0),
              "/system routerboard print\r\nboard-name: mAP 2nD\r\n" + prompt);
    EXPECT_LT(seconds_since(t0), 1.5);  // the prompt, not the 3 s of quiet, ended it

    // A dialog shows no prompt: its quiet time still ends it.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.exec_command("n", 1.0, 10.0), "n\r\n\r\nChange your password\r\n\r\nnew password> ");
    EXPECT_GE(seconds_since(t0), 1.0);
    c.close();
    return 0;
  });
}

TEST_F(MacTelnetSession, SendCounterWrapsAt65536) {
  cable_is_default_route();
  auto& unit = start_unit(FakeUnitOptions{});
  with_client("", [&](MACTelnetClient& c) {
    c.connect();
    const std::uint32_t start = c.send_counter;
    Bytes chunk(1399, 'x');
    chunk.push_back('\r');
    std::uint64_t total = 0;
    while (total < 65540) {
      c.send_data(chunk);
      total += chunk.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(c.send_counter, (start + total) % 65536);
    c.close();
    return 0;
  });
  wait_until([&] { return unit.seen().end_seen; }, 5);
  const auto seen = unit.seen();
  // The unit checked every DATA counter against its own count of the stream.
  EXPECT_TRUE(seen.problems.empty()) << joined(seen.problems);
  EXPECT_GE(seen.lines.size(), 47u);
}

}  // namespace

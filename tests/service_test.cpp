// The local service as a supervisor and a local client see it: the real binary
// over real HTTP.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/json_text.h"
#ifndef _WIN32
#include "support/fake_routeros.h"
#endif
#include "support/portal_sim_fixture.h"
#include "support/process.h"
#include "support/wait.h"
#include "core/state.h"
#include "web/endpoints.h"
#include "web/service.h"

using namespace testsupport;
using ombrix::Json;

TEST(CommandLine, ArgumentListsTable) {
  struct Case {
    std::vector<std::string> args;
    bool simulate, no_browser;
    long long port;
  };
  const Case cases[] = {
      {{}, false, false, 8474},
      {{"--simulate", "--no-browser", "--port", "9000"}, true, true, 9000},
      {{"--port", "9000", "--no-browser", "--simulate"}, true, true, 9000},
      {{"--port"}, false, false, 8474},
      {{"--port", "abc"}, false, false, 8474},
      {{"--port", " 8500 "}, false, false, 8500},
      {{"--port", "+8501"}, false, false, 8501},
      {{"--port", "-1"}, false, false, -1},
      {{"--port", "70000"}, false, false, 70000},
      {{"--port", "9001", "--port", "9002"}, false, false, 9001},
      {{"--port", "x", "--port", "9002"}, false, false, 8474},
      {{"--frobnicate", "--simulate", "extra"}, true, false, 8474},
      {{"--Simulate"}, false, false, 8474},
  };
  for (const auto& c : cases) {
    auto cl = ombrix::web::parse_args(c.args);
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(cl.simulate, c.simulate) << label;
    EXPECT_EQ(cl.no_browser, c.no_browser) << label;
    EXPECT_EQ(cl.port, c.port) << label;
  }
}

TEST(Watchdog, DecidesFromIdleTimeAndBusy) {
  using ombrix::web::watchdog_should_exit;
  const double t0 = 1'000'000.0;
  EXPECT_FALSE(watchdog_should_exit(t0 + 119, t0, 0, false));
  EXPECT_TRUE(watchdog_should_exit(t0 + 121, t0, 0, false));
  // A fresh heartbeat from the desktop window counts like a poll.
  EXPECT_FALSE(watchdog_should_exit(t0 + 121, t0, t0 + 100, false));
  EXPECT_FALSE(watchdog_should_exit(t0 + 3599, t0, 0, true));
  EXPECT_TRUE(watchdog_should_exit(t0 + 3601, t0, 0, true));
}

TEST(Watchdog, HeartbeatCountsWhenItChangesWhateverItsClock) {
  using ombrix::web::IdleWatch;
  // Checks every 5 s on the idle clock; the window's heartbeat is a wall-clock
  // time, which may step back or far ahead between two beats.
  struct Check {
    double now, last_poll, heartbeat;
    bool busy, exit;
  };
  const Check checks[] = {
      {1000, 1000, 0, false, false},
      {1005, 1000, 1.7e9, false, false},  // the window's first beat
      {1125, 1000, 1.7e9 - 3600, false,
       false},  // the wall clock stepped back an hour: still a beat (at 1125)
      {1245, 1000, 1.7e9 - 3600, false, false},  // 120 s since that beat: not yet more
      {1250, 1000, 1.7e9 - 3600, false, true},   // no beat and no poll for 125 s
  };
  IdleWatch watch(0);
  for (const auto& c : checks)
    EXPECT_EQ(watch.should_exit(c.now, c.last_poll, c.heartbeat, c.busy), c.exit) << c.now;

  // A heartbeat that never changes is no sign of life; busy stretches the limit.
  IdleWatch still(5.0);
  EXPECT_FALSE(still.should_exit(2000, 1900, 5.0, false));
  EXPECT_TRUE(still.should_exit(2021, 1900, 5.0, false));
  EXPECT_FALSE(still.should_exit(2021, 1900, 5.0, true));
  EXPECT_TRUE(still.should_exit(5501, 1900, 5.0, true));
}

// POSIX only: the idle clock, a forked child, and the fake unit.
#ifndef _WIN32
// The idle clock is CLOCK_MONOTONIC: it does not step with the wall clock,
// and unlike CLOCK_BOOTTIME it stands still while the system is suspended.
TEST(Watchdog, IdleClockIsTheMonotonicClock) {
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const double before = static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9;
  const double idle = ombrix::web::idle_clock_seconds();
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const double after = static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9;
  EXPECT_GE(idle, before);
  EXPECT_LE(idle, after);
  // Polls are stamped on the same clock the watchdog reads.
  ombrix::web::touch_last_poll();
  EXPECT_NEAR(ombrix::web::last_poll_time(), ombrix::web::idle_clock_seconds(), 1.0);
}

// The process ends without clean-up; what stdio and iostreams still buffer
// (a pipe is fully buffered) must come out first.
TEST(Service, EndingTheProcessWritesOutBufferedOutput) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::printf("buffered by stdio, ");
    std::cout << "buffered by iostream" << std::flush;
    std::printf(", and more stdio");
    ombrix::web::end_process(7);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(text, "buffered by stdio, buffered by iostream, and more stdio");
}

// A POST without Content-Length (curl -X POST with no data) has an empty body,
// which reads as {} and so takes every default: here the default LAN.
TEST(Service, PostWithoutContentLengthIsAnEmptyBody) {
  FakeRouterOS unit("map");
  int port = 0;
  Child agent = start_agent({"--portal", "http://127.0.0.1:9"}, port);
  ASSERT_GT(port, 0) << agent.err();
  Json c = ombrix::loads(http(port, "POST", "/connect", ombrix::dumps(Json{{"ip", unit.address()}})).body);
  ASSERT_TRUE(c.value("connected", false)) << ombrix::dumps(c);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  HttpReply r =
      parse_reply(http_raw(port, "POST /apply/lan HTTP/1.1\r\n" + host + "User-Agent: curl/7.88.1\r\n\r\n"));
  // Answered at once, not after the read time-out waiting for a body.
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ombrix::loads(r.body).value("ok", false), true) << r.body;
  EXPECT_FALSE(unit.find_row("/ip/address", "address", "192.168.188.1/24").is_null());

  // A chunked body is still read as a body: one that is no object is refused.
  r = parse_reply(http_raw(port, "POST /apply/lan HTTP/1.1\r\n" + host +
                                     "Transfer-Encoding: chunked\r\n\r\n"
                                     "2\r\n[]\r\n0\r\n\r\n"));
  EXPECT_EQ(r.status, 400) << r.body;
  r = parse_reply(http_raw(port, "POST /apply/lan HTTP/1.1\r\n" + host +
                                     "Transfer-Encoding: chunked\r\n\r\n"
                                     "1d\r\n{\"subnet\": \"192.168.77.1/24\"}\r\n0\r\n\r\n"));
  EXPECT_EQ(r.status, 200) << r.body;
  // An empty Content-Length is the same empty body; a body that is no object is still refused.
  EXPECT_EQ(
      parse_reply(http_raw(port, "POST /apply/lan HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n")).status,
      200);
  EXPECT_EQ(parse_reply(http_raw(port, "POST /apply/lan HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n[]"))
                .status,
            400);
}

// Resident memory of a process in kB, from /proc.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string nested_ip(int depth) {
  return R"({"ip": )" + std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

// What a careless or hostile local client sends: bodies nested past any use,
// bodies and heads past the limits, values too long to keep. Each is refused
// or cut, the agent's memory stays put, and it goes on answering.
TEST(Service, OutsizedAndDeepRequestsAreRefusedAndTheAgentLives) {
  int port = 0;
  Child agent = start_agent({"--simulate", "--portal", "http://127.0.0.1:9"}, port);
  ASSERT_GT(port, 0) << agent.err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto detail = [](const HttpReply& r) { return ombrix::loads(r.body).value("detail", ""); };

  // Nested 30,000 deep inside the size limit: refused by its depth. The
  // 200 KB form of the same is refused by its size.
  HttpReply r = http(port, "POST", "/connect", nested_ip(30000));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(detail(r).find("nests deeper than"), std::string::npos) << r.body;
  r = http(port, "POST", "/connect", nested_ip(100000));
  EXPECT_EQ(r.status, 413) << r.body;
  r = http(port, "POST", "/connect", nested_ip(ombrix::MAX_JSON_DEPTH - 1));
  EXPECT_EQ(r.status, 200) << r.body;  // deep enough to be odd, still read

  // A 100 MB body announced: refused on its length, before it is read, and
  // the agent's memory does not grow by it. The same for a chunked one.
  const long rss_before = resident_kb(agent.pid());
  const std::string mb(1 << 20, ' ');
  r = parse_reply(
      http_raw(port, "POST /connect HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n" + mb));
  EXPECT_EQ(r.status, 413) << r.body;
  std::string chunked = "POST /connect HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 8; ++i) chunked += "20000\r\n" + std::string(0x20000, ' ') + "\r\n";
  r = parse_reply(http_raw(port, chunked + "0\r\n\r\n"));
  EXPECT_EQ(r.status, 413) << r.body;
  // A request from elsewhere is refused before its body too.
  r = parse_reply(http_raw(
      port, "POST /connect HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 104857600\r\n\r\n" + mb));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_LT(resident_kb(agent.pid()) - rss_before, 8 * 1024);

  // A head of many lines, or of one huge line, is cut off.
  std::string many = "GET /state HTTP/1.1\r\n" + host;
  for (size_t i = 0; i < ombrix::web::MAX_HEAD_LINES; ++i)
    many += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  r = parse_reply(http_raw(port, many + "\r\n"));
  EXPECT_EQ(r.status, 431) << r.body;
  r = parse_reply(http_raw(port, "GET /state HTTP/1.1\r\n" + host +
                                     "X-Big: " + std::string(ombrix::web::MAX_HEAD_BYTES, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(r.status == 431 || r.status == 400) << r.status;
  // An ordinary browser's head passes.
  std::string browser = "GET /state HTTP/1.1\r\n" + host;
  for (int i = 0; i < 20; ++i)
    browser += "X-Header-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
  EXPECT_EQ(parse_reply(http_raw(port, browser + "\r\n")).status, 200);

  // A value a request leaves in STATE is cut: the polls stay small.
  r = http(port, "POST", "/connect", ombrix::dumps(Json{{"ip", std::string(60000, '9')}}));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  r = http(port, "GET", "/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), 16u * 1024);
  EXPECT_EQ(agent.wait(0), -1) << "the agent ended";
}

// A page on another site can make the operator's browser send requests that
// carry no Origin (an image, a no-cors fetch); the browser still marks them.
TEST(Service, RequestsMarkedAsFromAnotherSiteAreRefused) {
  int port = 0;
  Child agent = start_agent({"--simulate", "--portal", "http://127.0.0.1:9"}, port);
  ASSERT_GT(port, 0) << agent.err();
  ASSERT_EQ(http(port, "POST", "/connect", "{}").status, 200);
  struct Case {
    std::string fetch_site;
    int status;
  };
  const Case cases[] = {{"cross-site", 403},  {"same-site", 403}, {"Cross-Site", 403},
                        {"same-origin", 200}, {"none", 200},      {"", 200}};
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.fetch_site.empty()) headers.push_back("Sec-Fetch-Site: " + c.fetch_site);
    headers.push_back("Sec-Fetch-Mode: no-cors");
    EXPECT_EQ(http(port, "GET", "/state", "", headers).status, c.status) << c.fetch_site;
    HttpReply t = http(port, "GET", "/testnet", "", headers);
    EXPECT_EQ(t.status, c.status) << c.fetch_site;
    // The refused test did not run: the gate stays shut until one that ran.
    if (c.status == 403) {
      EXPECT_EQ(ombrix::loads(http(port, "GET", "/state").body)["net_ok"], false) << c.fetch_site;
    }
    EXPECT_EQ(http(port, "POST", "/apply/lan", "{}", headers).status, c.status) << c.fetch_site;
  }
}

// The portal takes the connection and never answers: a poll still answers
// from what is known (the health probe runs beside it).
TEST(Service, StatePollDoesNotWaitForAPortalThatHangs) {
  const int hang = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hang, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(hang, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(hang, 64), 0);  // the system completes connections; nothing accepts them
  ASSERT_EQ(getsockname(hang, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = 0;
  Child agent =
      start_agent({"--simulate", "--portal", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, port);
  ASSERT_GT(port, 0) << agent.err();
  // Well under the probe's 8 s, for every poll: the page polls every 400 ms.
  for (int i = 0; i < 5; ++i) {
    HttpReply r = http(port, "GET", "/state", "", {}, 3.0);
    ASSERT_EQ(r.status, 200) << "poll " << i;
    EXPECT_TRUE(ombrix::loads(r.body)["server_ok"].is_null());  // not measured yet
  }
  close(hang);
}

// SIGTERM (and Ctrl-C) while a run goes on and the page polls: the agent ends
// at once with status 0, never with a crash or a sanitizer's report from a
// thread that outlived what it used.
TEST(Service, InterruptDuringARunWhileThePagePollsEndsCleanly) {
  PortalSim sim(false);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // A pair code is good for one claim; each event takes a little while, so
    // the interrupt meets the run between two steps or inside one.
    sim.configure(
        {{"pair_codes", {"ABCD-123" + std::to_string(trial)}}, {"routes", {{"events", {{"delay_ms", 30}}}}}});
    int port = 0;
    Child agent = start_agent({"--simulate", "--portal", sim.url()}, port);
    ASSERT_GT(port, 0) << agent.err();
    ASSERT_EQ(http(port, "POST", "/connect", "{}").status, 200);
    ASSERT_EQ(http(port, "GET", "/testnet").status, 200);
    ASSERT_EQ(
        http(port, "POST", "/start", ombrix::dumps(Json{{"pair", "ABCD-123" + std::to_string(trial)}})).body,
        R"({"started": true})");
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i)
      pollers.emplace_back([&] {
        while (!stop) http(port, "GET", "/state", "", {}, 2.0);
      });
    // Stopped somewhere in the run: after a varying number of its steps.
    const bool reached = wait_until(
        [&] {
          const Json st = ombrix::loads(http(port, "GET", "/state").body);
          int passed = 0;
          for (auto& [name, step] : st["steps"].items()) passed += step["state"] == "pass";
          return passed >= trial % 5 + 1;
        },
        20);
    EXPECT_TRUE(reached);
    kill(agent.pid(), trial % 2 ? SIGINT : SIGTERM);
    const int rc = agent.wait(10);
    stop = true;
    for (auto& t : pollers) t.join();
    EXPECT_EQ(rc, 0) << agent.err();
    EXPECT_EQ(agent.err().find("Sanitizer"), std::string::npos) << agent.err();
  }
}

#endif  // !_WIN32

TEST(Service, FrameStatusCodesAndChecks) {
  int port = 0;
  Child agent = start_agent({"--simulate", "--portal", "http://127.0.0.1:9"}, port);
  ASSERT_GT(port, 0) << agent.err();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  auto r = http(port, "GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail": "not found"})");
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(r.headers.find("Content-Length: 23"), std::string::npos);

  EXPECT_EQ(http(port, "POST", "/nope", "{}").status, 404);
  // The query string is part of the path.
  EXPECT_EQ(http(port, "GET", "/state?x=1").status, 404);
  EXPECT_EQ(http(port, "PUT", "/state", "{}").status, 501);
  EXPECT_EQ(http(port, "DELETE", "/").status, 501);

  struct Bad {
    std::string raw;
    int status;
    std::string detail_part;
  };
  const Bad bad[] = {
      {"GET /nope HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 403, "forbidden"},
      {"GET /nope HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n\r\n", 403,
       "cross-origin"},
      {"POST /nope HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n[]", 400, "not a JSON object"},
      {"POST /nope HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\n{oops", 400,
       "not a JSON object"},
      {"POST /nope HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: abc\r\n\r\n", 400, "Content-Length"},
  };
  for (const auto& b : bad) {
    auto rep = parse_reply(http_raw(port, b.raw));
    EXPECT_EQ(rep.status, b.status) << b.raw;
    Json body = ombrix::loads(rep.body);
    ASSERT_TRUE(body.is_object()) << rep.body;
    EXPECT_NE(body.value("detail", "").find(b.detail_part), std::string::npos) << rep.body;
  }
  // The service's own origin and localhost both pass.
  auto own =
      parse_reply(http_raw(port, "GET /nope HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                     "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  EXPECT_EQ(own.status, 404);
  // One request per connection: the reply closes it.
  EXPECT_NE(own.headers.find("Connection: close"), std::string::npos);
}

TEST(Service, StartFailuresAreOneLineAndNonZero) {
  int port = 0;
  Child first = start_agent({}, port);
  ASSERT_GT(port, 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--port", std::to_string(port)}, "cannot listen"},
      {{"--port", "70000"}, "outside 0 to 65535"},
      {{"--port", "-5"}, "outside 0 to 65535"},
      {{"--portal", "http://portal.example.com"}, "https"},
      {{"--portal"}, "needs a URL"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBRIX_AGENT_BIN, "--no-browser"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child second = Child::start(argv);
    int rc = second.wait(10);
    EXPECT_NE(rc, 0) << c.says;
    EXPECT_NE(rc, -1) << c.says;
    EXPECT_EQ(second.out().find("serving on"), std::string::npos);
    std::string err = second.err();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(Service, HelpAndVersion) {
  Child h = Child::start({OMBRIX_AGENT_BIN, "--help"});
  EXPECT_EQ(h.wait(), 0);
  EXPECT_NE(h.out().find("--portal URL"), std::string::npos);
  Child v = Child::start({OMBRIX_AGENT_BIN, "--version"});
  EXPECT_EQ(v.wait(), 0);
  EXPECT_NE(v.out().find("3.9.2"), std::string::npos);
}

TEST(Service, ErrorEscapingAnEndpointBecomes500) {
  using namespace ombrix::web;
  Routes routes = {
      {"POST", "/boom", false, [](const Request&) -> Reply { throw std::runtime_error("kaput"); }},
      {"GET", "/echo", false, [](const Request& r) { return Reply::json(r.body); }}};
  RawRequest req{"POST", "/boom", "127.0.0.1:8474", std::nullopt, std::string("2"), "{}", std::nullopt};
  Reply r = dispatch(routes, req, 8474);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail": "internal error: kaput"})");
  // An empty body reads as {}; a JSON body reaches the endpoint as it was sent.
  EXPECT_EQ(
      dispatch(routes, {"GET", "/echo", "localhost:8474", std::nullopt, std::nullopt, "", std::nullopt}, 8474)
          .body,
      "{}");
  EXPECT_EQ(dispatch(routes,
                     {"GET", "/echo", "localhost:8474", std::nullopt, std::string("9"), R"({"a": 1})",
                      std::nullopt},
                     8474)
                .body,
            R"({"a": 1})");
  // Another port in the Host header is another service.
  EXPECT_EQ(
      dispatch(routes, {"GET", "/echo", "127.0.0.1:9999", std::nullopt, std::nullopt, "", std::nullopt}, 8474)
          .status,
      403);
  // A length past the limit is refused on its digits, whatever their count.
  struct Length {
    std::string value;
    int status;
  };
  const Length lengths[] = {
      {"65536", 200}, {"065536", 200}, {"65537", 413}, {"99999999999999999999999", 413}, {"1e9", 400}};
  for (const auto& l : lengths) {
    RawRequest q{"POST", "/echo", "localhost:8474", std::nullopt, l.value, "", std::nullopt};
    EXPECT_EQ(screen(q, 8474).value_or(Reply{}).status, l.status) << l.value;
  }
}

TEST(Service, ScreenRefusesOtherSitesWhateverTheMethod) {
  using namespace ombrix::web;
  struct Case {
    std::string method;
    std::optional<std::string> origin, fetch_site;
    bool refused;
  };
  const Case cases[] = {
      {"GET", std::nullopt, "cross-site", true},   {"POST", std::nullopt, "cross-site", true},
      {"GET", std::nullopt, " same-site ", true},  {"POST", "http://127.0.0.1:8474", "same-site", true},
      {"GET", std::nullopt, "same-origin", false}, {"POST", "http://localhost:8474", "same-origin", false},
      {"GET", std::nullopt, "none", false},        {"GET", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RawRequest q{c.method, "/state", "127.0.0.1:8474", c.origin, std::nullopt, "", c.fetch_site};
    const std::optional<Reply> r = screen(q, 8474);
    EXPECT_EQ(r.has_value(), c.refused) << c.method << " " << c.fetch_site.value_or("-");
    if (r) {
      EXPECT_EQ(r->status, 403);
    }
  }
}

// Beside the desktop window the service answers a poll of the state and
// refuses, naming the window, what only the window may do now.
TEST(Service, BesideTheWindowTheStateIsAnsweredAndTheRestRefused) {
  using namespace ombrix::web;
  const Routes routes = window_front_routes();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* says;
  } cases[] = {
      {"GET", "/state", 200, "\"phase\""},         {"POST", "/start", 409, "desktop window"},
      {"POST", "/connect", 409, "desktop window"}, {"GET", "/discover", 409, "desktop window"},
      {"GET", "/", 409, "desktop window"},         {"GET", "/state?x=1", 409, "desktop window"},
      {"POST", "/state", 409, "desktop window"},
  };
  for (const Case& c : cases) {
    Reply r = dispatch(routes, {c.method, c.path, "127.0.0.1:8474", std::nullopt, std::nullopt, ""}, 8474);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.method << " " << c.path << ": " << r.body;
  }
  // The frame's own checks still come first.
  EXPECT_EQ(
      dispatch(routes, {"GET", "/state", "evil.example:8474", std::nullopt, std::nullopt, ""}, 8474).status,
      403);
}

// The page carries its ladder rows so its first frame is whole; they must be
// the agent's steps in the agent's order, or a step would never be shown.
TEST(Page, LadderRowsAreTheAgentsSteps) {
  std::vector<std::string> rows;
  const std::string key = "data-step=\"";
  for (size_t at = ombrix::UI_HTML.find(key); at != std::string::npos; at = ombrix::UI_HTML.find(key, at)) {
    at += key.size();
    rows.push_back(ombrix::UI_HTML.substr(at, ombrix::UI_HTML.find('"', at) - at));
  }
  std::vector<std::string> steps(ombrix::STEPS.begin(), ombrix::STEPS.end());
  EXPECT_EQ(rows, steps);
}

// The local service as a supervisor and a local client see it: the real binary
// over real HTTP.
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "support/process.h"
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
      {"GET /nope HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n\r\n", 403, "cross-origin"},
      {"POST /nope HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n[]", 400, "not a JSON object"},
      {"POST /nope HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\n{oops", 400, "not a JSON object"},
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
  auto own = parse_reply(http_raw(port, "GET /nope HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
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
  Routes routes = {{"POST", "/boom", false, [](const Request&) -> Reply { throw std::runtime_error("kaput"); }},
                   {"GET", "/echo", false, [](const Request& r) { return Reply::json(r.body); }}};
  RawRequest req{"POST", "/boom", "127.0.0.1:8474", std::nullopt, std::string("2"), "{}"};
  Reply r = dispatch(routes, req, 8474);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail": "internal error: kaput"})");
  // An empty body reads as {}; a JSON body reaches the endpoint as it was sent.
  EXPECT_EQ(dispatch(routes, {"GET", "/echo", "localhost:8474", std::nullopt, std::nullopt, ""}, 8474).body, "{}");
  EXPECT_EQ(dispatch(routes, {"GET", "/echo", "localhost:8474", std::nullopt, std::string("9"), R"({"a": 1})"}, 8474).body,
            R"({"a": 1})");
  // Another port in the Host header is another service.
  EXPECT_EQ(dispatch(routes, {"GET", "/echo", "127.0.0.1:9999", std::nullopt, std::nullopt, ""}, 8474).status, 403);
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

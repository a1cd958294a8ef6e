// The portal client against the portal simulator over real HTTPS on loopback,
// with a CA made for the test run and trusted through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "core/config.h"
#include "core/portal.h"
#include "support/portal_sim_fixture.h"
#include "support/wait.h"

using ombrix::Json;
using testsupport::logged_header;
using testsupport::PortalSim;
using testsupport::seconds_since;
using testsupport::wait_until;

namespace {

// A loopback port that nothing listens on: bound, read, then released.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

class PortalClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<PortalSim>(true); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    sim_->configure({{"reset", true}});
    sim_->use_as_portal();
  }

  static std::unique_ptr<PortalSim> sim_;
};
std::unique_ptr<PortalSim> PortalClient::sim_;

TEST_F(PortalClient, SendsPlainAsciiJsonAndTheBearerOnlyWithAToken) {
  sim_->configure({{"routes", {{"/echo", {{"status", 200}, {"body", "{\"ok\": true}"}}}}}});
  Json payload = {{"step", "device-keygen"}, {"ok", true}, {"detail", "pubkey abc\u2026 caf\u00e9"}};

  EXPECT_EQ(ombrix::_post("/echo", payload, "tok-123").status, 200);
  EXPECT_EQ(ombrix::_post("/echo").status, 200);
  EXPECT_EQ(ombrix::_post("/echo", Json(), "").status, 200);

  Json seen = sim_->requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Json& r : seen) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/echo");
    const auto ct = logged_header(r, "Content-Type");
    ASSERT_NE(ct, std::nullopt);
    EXPECT_EQ(*ct, "application/json");
  }

  const std::string body = seen[0]["body"];
  EXPECT_EQ(body, ombrix::dumps(payload));
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](unsigned char c) { return c < 0x80; })) << body;
  EXPECT_NE(body.find("\\u2026"), std::string::npos) << body;
  EXPECT_EQ(seen[0]["json"], payload);
  const auto auth = logged_header(seen[0], "Authorization");
  ASSERT_NE(auth, std::nullopt);
  EXPECT_EQ(*auth, "Bearer tok-123");

  // No payload means an empty object; no token (or an empty one) means no
  // Authorization header at all, not an empty one.
  EXPECT_EQ(seen[1]["body"], "{}");
  EXPECT_EQ(seen[2]["body"], "{}");
  EXPECT_EQ(logged_header(seen[1], "Authorization"), std::nullopt);
  EXPECT_EQ(logged_header(seen[2], "Authorization"), std::nullopt);
}

TEST_F(PortalClient, MapsEveryKindOfReplyToAStatusAndAnObjectBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int want_status;
    Json want_body;  // null: a network error is expected instead
  };
  const std::vector<Case> cases = {
      {"success with an empty body", 200, "", 200, Json::object()},
      {"success with an object",
       200,
       R"({"token": "t1", "intent": {"session_id": 7}})",
       200,
       {{"token", "t1"}, {"intent", {{"session_id", 7}}}}},
      {"other success, blank body", 201, " \r\n", 201, Json::object()},
      {"success that is not JSON", 200, "<html>portal maintenance</html>", 0, nullptr},
      {"success with a JSON array", 200, "[1, 2, 3]", 200, Json::object()},
      {"error with an empty body", 404, "", 404, Json::object()},
      {"error that is not JSON", 502, "<html>Bad Gateway</html>", 502, Json::object()},
      {"error with a detail",
       410,
       R"({"detail": "pair code expired"})",
       410,
       {{"detail", "pair code expired"}}},
      {"error with a JSON text", 409, R"("conflict")", 409, Json::object()},
  };
  Json routes = Json::object();
  for (size_t i = 0; i < cases.size(); ++i)
    routes["/case/" + std::to_string(i)] = {{"status", cases[i].status}, {"body", cases[i].body}};
  sim_->configure({{"routes", routes}});

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ombrix::PortalReply r = ombrix::_post("/case/" + std::to_string(i), {{"n", i}}, "tok");
    EXPECT_EQ(r.status, c.want_status);
    ASSERT_TRUE(r.body.is_object());
    if (c.want_body.is_null()) {
      ASSERT_EQ(r.body.size(), 1u) << r.body.dump();
      EXPECT_TRUE(starts_with(r.body.value("detail", ""), "network error: ")) << r.body.dump();
    } else {
      EXPECT_EQ(r.body, c.want_body);
    }
  }
}

TEST_F(PortalClient, DoesNotFollowRedirects) {
  // A followed redirect would hand the bearer token to whatever the portal
  // (or something posing as it) points at.
  sim_->configure({{"routes",
                    {{"/moved", {{"redirect", sim_->url() + "/elsewhere"}, {"status", 307}}},
                     {"/found", {{"redirect", sim_->url() + "/elsewhere"}, {"status", 302}}},
                     {"/elsewhere", {{"status", 200}, {"body", "{}"}}}}}});
  EXPECT_EQ(ombrix::_post("/moved", {{"pubkey", "k"}}, "secret-token").status, 307);
  EXPECT_EQ(ombrix::_post("/found", {{"pubkey", "k"}}, "secret-token").status, 302);
  Json seen = sim_->requests();
  for (const Json& r : seen) EXPECT_NE(r["path"], "/elsewhere");
}

TEST_F(PortalClient, FailuresWithoutAnHttpReplyAreNetworkErrors) {
  PortalSim rogue(true, {}, "rogue");
  // Signed by the trusted CA for the address only; reached by the name
  // "localhost" the host name check must fail.
  testsupport::test_pki("address-only", "IP:127.0.0.1");
  PortalSim misnamed(true, {}, "address-only");
  const std::string trusted_ca = sim_->ca_file();

  struct Case {
    const char* name;
    std::string base;
    std::string ca;  // SSL_CERT_FILE; empty: unset (system trust store)
  };
  const std::vector<Case> cases = {
      {"nothing listens on the port", "https://127.0.0.1:" + std::to_string(closed_port()), trusted_ca},
      {"certificate from a CA that is not trusted", rogue.url(), trusted_ca},
      {"certificate for another host name", "https://localhost:" + std::to_string(misnamed.port()),
       misnamed.ca_file()},
      {"test CA unknown to the system trust store", sim_->url(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ombrix::set_base_url(c.base);
    if (c.ca.empty())
      unsetenv("SSL_CERT_FILE");
    else
      setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
    ombrix::PortalReply r = ombrix::_post("/provisioning/sessions/claim", {{"pair_code", "ABCD-1234"}});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.body.size(), 1u) << r.body.dump();
    const std::string detail = r.body.value("detail", "");
    EXPECT_TRUE(starts_with(detail, "network error: ")) << detail;
    EXPECT_GT(detail.size(), std::string("network error: ").size());
    EXPECT_FALSE(ombrix::health_probe().ms.has_value());
  }
  // Nothing was handed to a server whose certificate failed.
  EXPECT_EQ(rogue.requests().size(), 0u);
  EXPECT_EQ(misnamed.requests().size(), 0u);
  EXPECT_EQ(sim_->requests().size(), 0u);
}

TEST_F(PortalClient, TheTimeOutBoundsTheWaitForAReply) {
  sim_->configure({{"routes",
                    {{"/slow", {{"delay_ms", 4000}, {"status", 200}, {"body", "{}"}}},
                     {"/late-but-in-time", {{"delay_ms", 600}, {"status", 200}, {"body", "{\"a\": 1}"}}}}}});
  auto t0 = std::chrono::steady_clock::now();
  ombrix::PortalReply r = ombrix::_post("/slow", Json::object(), "", 1.0);
  double took = seconds_since(t0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(starts_with(r.body.value("detail", ""), "network error: ")) << r.body.dump();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);

  r = ombrix::_post("/late-but-in-time", Json::object(), "", 2.0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json({{"a", 1}}));
}

TEST_F(PortalClient, SequentialPostsShareOneConnection) {
  for (int i = 0; i < 10; ++i)
    ombrix::_post("/provisioning/sessions/17/events", {{"step", "connect"}, {"ok", true}}, "tok");
  std::set<int> ports;
  for (const Json& r : sim_->requests()) ports.insert(r["remote_port"].get<int>());
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(PortalClient, PostsFromSeveralThreadsAtOnce) {
  sim_->configure({{"routes", {{"/echo", {{"status", 200}, {"body", "{\"ok\": true}"}}}}}});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 5; ++i) {
        auto r = ombrix::_post("/echo", {{"t", t}, {"i", i}}, "tok-" + std::to_string(t));
        if (r.status == 200 && r.body == Json({{"ok", true}})) ++good;
        if (ombrix::health_probe().ok) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  int posts = 0;
  for (const Json& r : sim_->requests()) {
    if (r["path"] != "/echo") continue;
    ++posts;
    // Each request carries its own thread's token: no handle mixed them up.
    EXPECT_EQ(logged_header(r, "Authorization"), "Bearer tok-" + std::to_string(r["json"]["t"].get<int>()));
  }
  EXPECT_EQ(posts, 20);
}

TEST_F(PortalClient, HealthCountsOnly200AndTimesEveryOtherSuccess) {
  struct Case {
    const char* name;
    Json behaviour;  // null: the simulator's own /health
    bool ok;
    bool timed;
  };
  const std::vector<Case> cases = {
      {"the portal's own health", nullptr, true, true},
      {"200 with a body", {{"status", 200}, {"body", std::string(20000, 'x')}}, true, true},
      {"204 no content", {{"status", 204}, {"body", ""}}, false, true},
      {"500", {{"status", 500}, {"body", "{\"detail\": \"down\"}"}}, false, false},
      {"503 empty", {{"status", 503}, {"body", ""}}, false, false},
      {"redirect", {{"redirect", "https://127.0.0.1:1/health"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->configure({{"routes", {{"health", c.behaviour}}}});
    ombrix::HealthResult h = ombrix::health_probe();
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.ms.has_value(), c.timed);
    if (h.ms) {
      EXPECT_LT(*h.ms, 5000);
    }
  }
  // The clock runs until the headers: a reply held back 300 ms shows it.
  sim_->configure({{"routes", {{"health", {{"delay_ms", 300}}}}}});
  ombrix::HealthResult h = ombrix::health_probe();
  EXPECT_TRUE(h.ok);
  ASSERT_TRUE(h.ms.has_value());
  EXPECT_GE(*h.ms, 300);
  EXPECT_LT(*h.ms, 3000);

  for (const Json& r : sim_->requests()) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/health");
    EXPECT_EQ(r["body"], "");
    EXPECT_EQ(logged_header(r, "Authorization"), std::nullopt);
  }

  ombrix::set_base_url("https://127.0.0.1:" + std::to_string(closed_port()));
  h = ombrix::health_probe();
  EXPECT_FALSE(h.ok);
  EXPECT_FALSE(h.ms.has_value());
}

TEST_F(PortalClient, ASlowHealthReplyIsCutAtEightSeconds) {
  sim_->configure({{"routes", {{"health", {{"delay_ms", 11000}}}}}});
  auto t0 = std::chrono::steady_clock::now();
  ombrix::HealthResult h = ombrix::health_probe();
  double took = seconds_since(t0);
  EXPECT_FALSE(h.ok);
  EXPECT_FALSE(h.ms.has_value());
  EXPECT_GE(took, 7.8);
  EXPECT_LT(took, 10.0);
}

// The simulator stands in for the portal in the provisioning tests and the
// offline demo; its own rules (single-use codes, bearer checks) must hold or
// those tests would pass against a portal that accepts anything.
TEST(PortalSimulator, ServesTheRequestsOfARun) {
  PortalSim sim(true, {"--pair-code", "abcd-1234", "--first-session", "17"});
  sim.use_as_portal();

  ombrix::PortalReply unknown = ombrix::_post("/provisioning/sessions/claim", {{"pair_code", "ZZZZ-9999"}});
  EXPECT_EQ(unknown.status, 404);
  ombrix::PortalReply claim = ombrix::_post("/provisioning/sessions/claim",
                                            {{"pair_code", "ABCD-1234"}, {"router_ip", "192.168.88.1"}});
  ASSERT_EQ(claim.status, 200) << claim.body.dump();
  const std::string token = claim.body.value("token", "");
  EXPECT_FALSE(token.empty());
  const Json& intent = claim.body["intent"];
  EXPECT_EQ(intent["session_id"], 17);
  for (const char* m : {"device_name", "site_id", "virtual_subnet", "lan_subnet", "tunnel_ip",
                        "admin_password", "monitor_password"})
    EXPECT_TRUE(intent["alloc"].contains(m)) << m;
  for (const char* m : {"host", "listen_port", "public_key"}) EXPECT_TRUE(intent["hub"].contains(m)) << m;
  EXPECT_TRUE(intent["apn"].is_string());
  EXPECT_EQ(ombrix::_post("/provisioning/sessions/claim", {{"pair_code", "ABCD-1234"}}).status, 410);

  // Intent changes may remove members of the demo intent.
  sim.configure({{"pair_codes", {"EFGH-5678"}},
                 {"intent", {{"alloc", {{"admin_password", nullptr}}}, {"apn", nullptr}}}});
  ombrix::PortalReply second = ombrix::_post("/provisioning/sessions/claim", {{"pair_code", "EFGH-5678"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["intent"]["session_id"], 18);
  EXPECT_FALSE(second.body["intent"]["alloc"].contains("admin_password"));
  EXPECT_TRUE(second.body["intent"]["alloc"].contains("monitor_password"));
  EXPECT_FALSE(second.body["intent"].contains("apn"));

  const std::string base = "/provisioning/sessions/17";
  EXPECT_EQ(ombrix::_post(base + "/events", {{"step", "connect"}, {"ok", true}}).status, 401);
  EXPECT_EQ(ombrix::_post(base + "/events", {{"step", "connect"}, {"ok", true}}, "not-the-token").status,
            401);
  EXPECT_EQ(
      ombrix::_post("/provisioning/sessions/99/events", {{"step", "connect"}, {"ok", true}}, token).status,
      404);
  EXPECT_EQ(ombrix::_post(base + "/events",
                          {{"step", "connect"}, {"ok", true}, {"detail", "connected to router"}}, token)
                .status,
            200);
  EXPECT_EQ(ombrix::_post(base + "/pubkey", {{"pubkey", "short"}}, token).status, 400);
  ombrix::PortalReply key =
      ombrix::_post(base + "/pubkey", {{"pubkey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}}, token);
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(key.body.value("preshared_key", "").size(), 44u);  // 32 bytes in Base64
  EXPECT_EQ(ombrix::_post(base + "/complete", {{"ok", true}}, token).status, 200);

  const Json state = sim.state();
  Json session;
  for (const Json& x : state["sessions"])
    if (x["session_id"] == "17") session = x;
  EXPECT_EQ(session["router_ip"], "192.168.88.1");
  EXPECT_EQ(session["events"],
            Json::parse(R"([{"step": "connect", "ok": true, "detail": "connected to router"}])"));
  EXPECT_EQ(session["completed"], true);
  EXPECT_NE(
      sim.output().find(
          "POST /provisioning/sessions/17/events step=connect ok=true detail=\"connected to router\" -> 200"),
      std::string::npos)
      << sim.output();
  // Its log is the example newcomers copy: the passwords it issued, the key
  // it answered with and the bearer token never show in it.
  for (const std::string secret :
       {intent["alloc"].value("admin_password", ""), intent["alloc"].value("monitor_password", ""),
        key.body.value("preshared_key", ""), token}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(sim.output().find(secret), std::string::npos) << secret << " in\n" << sim.output();
  }
  sim.configure(
      {{"pair_codes", {"IJKL-9012"}}, {"intent", {{"alloc", {{"admin_password", "Sekrit-Config-1"}}}}}});
  ASSERT_EQ(ombrix::_post("/provisioning/sessions/claim", {{"pair_code", "IJKL-9012"}}).status, 200);
  EXPECT_TRUE(
      wait_until([&] { return sim.output().find("admin_password=(hidden)") != std::string::npos; }, 10))
      << sim.output();
  EXPECT_EQ(sim.output().find("Sekrit-Config-1"), std::string::npos) << sim.output();
}

TEST(PortalSimulator, MisbehavesAsToldOnItsCommandLine) {
  PortalSim sim(true, {"--refuse-claim", "403:session closed", "--refuse-pubkey", "409", "--empty-body",
                       "/empty", "--non-json", "/html=500", "--redirect", "/old=https://127.0.0.1:1/new",
                       "--delay", "/slow=400"});
  sim.use_as_portal();
  struct Case {
    std::string path;
    int status;
    Json body;
  };
  const std::vector<Case> cases = {
      {"/provisioning/sessions/claim", 403, {{"detail", "session closed"}}},
      {"/provisioning/sessions/5/pubkey", 409, Json::object()},
      {"/empty", 200, Json::object()},
      {"/html", 500, Json::object()},
      {"/old", 307, {{"detail", "moved"}}},
      {"/slow", 404, {{"detail", "not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto t0 = std::chrono::steady_clock::now();
    ombrix::PortalReply r = ombrix::_post(c.path, {{"pair_code", "ABCD-1234"}, {"pubkey", "k"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.path == "/slow") {
      EXPECT_GE(seconds_since(t0), 0.39);
    }
  }
  // Changed at run time, as one simulator serves several cases.
  sim.configure({{"routes", {{"claim", nullptr}}}, {"pair_codes", {"WXYZ-2345"}}});
  EXPECT_EQ(ombrix::_post("/provisioning/sessions/claim", {{"pair_code", "WXYZ-2345"}}).status, 200);
  EXPECT_THROW(sim.configure({{"routes", {{"claim", {{"status", "teapot"}}}}}}), std::runtime_error);
}

}  // namespace

TEST(PortalProxy, SystemProxyListsAsWindowsGivesThem) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* proxy;
  };
  const Case cases[] = {
      {"", "https", ""},
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      {"http=web.corp:80;https=secure.corp:8443", "https", "http://secure.corp:8443"},
      {"http=web.corp:80;https=secure.corp:8443", "http", "http://web.corp:80"},
      // Only a plain-HTTP proxy set: the browser goes direct for https.
      {"http=web.corp:80", "https", ""},
      {"ftp=f.corp:21;socks=s.corp:1080", "https", ""},
      {"HTTPS=secure.corp:8443", "https", "http://secure.corp:8443"},
      // A proxy script's answers.
      {"PROXY pac.corp:3128; DIRECT", "https", "http://pac.corp:3128"},
      {"DIRECT", "https", ""},
      {"DIRECT; PROXY pac.corp:3128", "https", ""},
      {"SOCKS s.corp:1080; PROXY pac.corp:3128", "https", "http://pac.corp:3128"},
      {"pac1.corp:3128;pac2.corp:3128", "https", "http://pac1.corp:3128"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ombrix::proxy_from_list(c.list, c.scheme), c.proxy) << c.list << " " << c.scheme;

  EXPECT_EQ(ombrix::bypass_to_no_proxy("<local>;*.corp.example;10.*;portal.internal"),
            ".corp.example,10.*,portal.internal");
  EXPECT_EQ(ombrix::bypass_to_no_proxy("<local>"), "");
}

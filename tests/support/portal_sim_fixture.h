#pragma once
// The portal simulator as a child process, for tests that need a portal:
//
//   testsupport::PortalSim sim(/*https=*/true, {"--pair-code", "ABCD-1234"});
//   sim.use_as_portal();                 // base_url() and SSL_CERT_FILE point at it
//   sim.configure({{"routes", {{"pubkey", {{"status", 409}}}}}});
//   ... run the code under test ...
//   ombrix::Json seen = sim.requests();  // [{method, path, headers, body, json, status, ...}]
//
// An agent started as a child process after use_as_portal() inherits
// SSL_CERT_FILE; give it {"--portal", sim.url()}.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "support/process.h"

namespace testsupport {

// A throwaway CA with one server certificate signed by it, made with the
// openssl tool in a temporary folder that is removed when the process ends.
struct TestPki {
  std::string dir;
  std::string ca_file;    // the CA certificate (PEM): what SSL_CERT_FILE names
  std::string cert_file;  // server certificate (PEM)
  std::string key_file;   // server private key (PEM)
};
// One PKI per name, made on first use. `names` are the server certificate's
// subject alternative names. Throws std::runtime_error when openssl fails, and
// always on Windows, where the test runs have neither openssl nor a POSIX
// shell.
const TestPki& test_pki(const std::string& name = "trusted",
                        const std::string& names = "IP:127.0.0.1,DNS:localhost");

class PortalSim {
 public:
  // Starts the simulator on a free loopback port, serving https with
  // test_pki(pki)'s certificate when `https` (POSIX only), with `args` as
  // further options of its command line. Throws std::runtime_error when it
  // does not start.
  explicit PortalSim(bool https = false, const std::vector<std::string>& args = {},
                     const std::string& pki = "trusted");
  ~PortalSim();
  PortalSim(const PortalSim&) = delete;
  PortalSim& operator=(const PortalSim&) = delete;

  int port() const { return port_; }
  // Base URL, e.g. "https://127.0.0.1:40123".
  const std::string& url() const { return url_; }
  // The CA file that verifies this simulator (empty for http).
  const std::string& ca_file() const { return ca_file_; }

  // Points this process's portal client at the simulator: set_base_url(url())
  // and, for https, SSL_CERT_FILE = ca_file().
  void use_as_portal() const;

  // Every portal request received so far (control requests excluded), oldest
  // first.
  ombrix::Json requests();
  // POST /_sim/config; returns the simulator's reply (its state plus "minted").
  // Throws std::runtime_error when the simulator rejects the configuration.
  ombrix::Json configure(const ombrix::Json& cfg);
  // GET /_sim/state: pair codes, sessions with their events, routes.
  ombrix::Json state();
  // Everything the simulator printed so far, one line per request.
  std::string output();

 private:
  ombrix::Json control(const std::string& method, const std::string& path, const std::string& body);

  std::mutex lock_;
  Child child_;
  std::thread drainer_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::string url_;
  std::string ca_file_;
};

// The value of header `name` in one entry of requests(), matched case-blind
// as HTTP does; nothing when the request did not carry it.
std::optional<std::string> logged_header(const ombrix::Json& entry, const std::string& name);

}  // namespace testsupport

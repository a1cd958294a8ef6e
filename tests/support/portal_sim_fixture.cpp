#include "support/portal_sim_fixture.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>

#include "core/config.h"
#include "core/text.h"
#include "support/env.h"

namespace testsupport {

namespace {

struct PkiStore {
  std::mutex lock;
  std::map<std::string, TestPki> made;
  ~PkiStore() {
    std::error_code ec;
    for (auto& [name, pki] : made) std::filesystem::remove_all(pki.dir, ec);
  }
};

PkiStore& pki_store() {
  static PkiStore store;
  return store;
}

#ifndef _WIN32
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test PKI: command failed: " + cmd);
}
#endif

TestPki make_pki(const std::string& name, const std::string& names) {
#ifdef _WIN32
  // The commands below are for a POSIX shell and the openssl tool, neither
  // of which a Windows test run has.
  throw std::runtime_error("test PKI \"" + name + "\" (" + names +
                           "): https simulators are POSIX-only; on Windows the fixture serves http");
#else
  TestPki p;
  p.dir = make_temp_dir("ombrix-pki-");
  p.ca_file = p.dir + "/ca.pem";
  p.cert_file = p.dir + "/server.pem";
  p.key_file = p.dir + "/server.key";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + p.dir + "/ca.key -out " + p.ca_file +
      " -days 2 -subj '/CN=Ombrix Test CA " + name + "'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req" + ec + " -keyout " + p.key_file + " -out " + p.dir + "/server.csr" +
      " -subj '/CN=ombrix portal simulator'");
  {
    std::ofstream ext(p.dir + "/ext.cnf");
    ext << "subjectAltName=" << names << "\n"
        << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + p.dir + "/server.csr -CA " + p.ca_file + " -CAkey " + p.dir +
      "/ca.key -CAcreateserial -out " + p.cert_file + " -days 2 -extfile " + p.dir + "/ext.cnf");
  return p;
#endif
}

}  // namespace

const TestPki& test_pki(const std::string& name, const std::string& names) {
  auto& store = pki_store();
  std::lock_guard<std::mutex> g(store.lock);
  auto it = store.made.find(name);
  if (it == store.made.end()) it = store.made.emplace(name, make_pki(name, names)).first;
  return it->second;
}

PortalSim::PortalSim(bool https, const std::vector<std::string>& args, const std::string& pki_name) {
#ifndef OMBRIX_PORTAL_SIM_BIN
  throw std::runtime_error("the portal simulator is not part of this build");
#else
  std::vector<std::string> argv = {OMBRIX_PORTAL_SIM_BIN, "--port", "0", "--exit-with-parent"};
  if (https) {
    const TestPki& pki = test_pki(pki_name);
    argv.insert(argv.end(), {"--cert", pki.cert_file, "--key", pki.key_file});
    ca_file_ = pki.ca_file;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = Child::start(argv);
  std::string line = child_.wait_line("Ombrix portal simulator on ", 10);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((https?://127\.0\.0\.1:(\d+)))"))) {
    std::string err = child_.err();
    throw std::runtime_error("the portal simulator did not start: " + err);
  }
  url_ = m[1];
  port_ = std::stoi(m[2]);
  // The simulator prints a line per request; keep its pipe drained so a long
  // test never blocks it on a full pipe.
  drainer_ = std::thread([this] {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> g(lock_);
        child_.out();
        child_.err();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
#endif
}

PortalSim::~PortalSim() {
  stop_ = true;
  if (drainer_.joinable()) drainer_.join();
  child_.kill_now();
}

void PortalSim::use_as_portal() const {
  ombrix::set_base_url(url_);
  if (!ca_file_.empty()) set_env("SSL_CERT_FILE", ca_file_);
}

ombrix::Json PortalSim::control(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client cli(url_);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(15);
  if (!ca_file_.empty()) {
    cli.set_ca_cert_path(ca_file_.c_str());
    cli.enable_server_certificate_verification(true);
  }
  httplib::Result r =
      method == "GET" ? cli.Get(path.c_str()) : cli.Post(path.c_str(), body, "application/json");
  if (!r) throw std::runtime_error("portal simulator control " + path + ": " + httplib::to_string(r.error()));
  ombrix::Json j = ombrix::loads(r->body);
  if (r->status != 200 || j.is_discarded())
    throw std::runtime_error("portal simulator control " + path + " answered " + std::to_string(r->status) +
                             ": " + r->body);
  return j;
}

ombrix::Json PortalSim::requests() { return control("GET", "/_sim/requests", ""); }

ombrix::Json PortalSim::configure(const ombrix::Json& cfg) {
  return control("POST", "/_sim/config", ombrix::dumps(cfg));
}

ombrix::Json PortalSim::state() { return control("GET", "/_sim/state", ""); }

std::string PortalSim::output() {
  std::lock_guard<std::mutex> g(lock_);
  return child_.out();
}

std::optional<std::string> logged_header(const ombrix::Json& entry, const std::string& name) {
  const auto headers = entry.find("headers");
  if (headers == entry.end()) return std::nullopt;
  const std::string wanted = ombrix::lower(name);
  for (auto it = headers->begin(); it != headers->end(); ++it)
    if (ombrix::lower(it.key()) == wanted) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace testsupport

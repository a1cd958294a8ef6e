#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testsupport {

int run_shell(const std::string& cmd, std::string* out) {
  std::string text;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    if (out) *out = std::strerror(errno);
    return -1;
  }
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string must(const std::string& cmd) {
  std::string out;
  const int rc = run_shell(cmd, &out);
  if (rc != 0) throw std::runtime_error(cmd + " failed (" + std::to_string(rc) + "): " + out);
  return out;
}

// Namespaces whose test program died before deleting them.
void remove_stale_namespaces() {
  std::string list;
  if (run_shell("ip netns list", &list) != 0) return;
  static const std::regex ours(R"(^omxt-.*-(\d+)-\d+$)");
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    std::smatch m;
    if (!std::regex_match(name, m, ours)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) run_shell("ip netns del " + name);
  }
}

}  // namespace

std::string netns_unavailable_reason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "network namespace tests need root";
      return;
    }
    std::string out;
    if (run_shell("ip -V", &out) != 0) {
      reason = "the ip tool (iproute2) is not available";
      return;
    }
    remove_stale_namespaces();
    const std::string probe = "omxt-probe-" + std::to_string(::getpid()) + "-0";
    if (run_shell("ip netns add " + probe, &out) != 0) {
      reason = "cannot create a network namespace: " + out;
      return;
    }
    run_shell("ip netns del " + probe);
  });
  return reason;
}

Netns::Netns(const std::string& tag) {
  static std::atomic<int> seq{0};
  name_ = "omxt-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
  must("ip netns add " + name_);
  try {
    must("ip -n " + name_ + " link set lo up");
  } catch (...) {
    run_shell("ip netns del " + name_);
    throw;
  }
}

Netns::~Netns() { run_shell("ip netns del " + name_); }

std::string Netns::ip(const std::string& args) const { return must("ip -n " + name_ + " " + args); }

void Netns::enter() const {
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open namespace " + name_ + ": " + std::strerror(errno));
  const int rc = ::setns(fd, CLONE_NEWNET);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot enter namespace " + name_ + ": " + std::strerror(err));
}

std::string Netns::mac_of(const std::string& ifname) const {
  const std::string out = ip("-o link show dev " + ifname);
  static const std::regex ether(R"(link/\S+ ([0-9a-f]{2}(:[0-9a-f]{2}){5}))");
  std::smatch m;
  if (!std::regex_search(out, m, ether)) throw std::runtime_error("no hardware address in: " + out);
  return m[1].str();
}

void link_veth(const Netns& a, const std::string& ifa, const std::string& cidr_a, const Netns& b,
               const std::string& ifb, const std::string& cidr_b) {
  // Made inside `a` with its peer put straight into `b`: the pair never shows
  // in the machine's own namespace, where names could clash.
  a.ip("link add " + ifa + " type veth peer name " + ifb + " netns " + b.name());
  if (!cidr_a.empty()) a.ip("addr add " + cidr_a + " dev " + ifa);
  if (!cidr_b.empty()) b.ip("addr add " + cidr_b + " dev " + ifb);
  a.ip("link set " + ifa + " up");
  b.ip("link set " + ifb + " up");
}

}  // namespace testsupport

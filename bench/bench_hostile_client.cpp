// What a careless or hostile local client costs the agent: GET /state while
// the portal is stopped (SIGSTOP: it takes connections and answers nothing),
// and the agent's memory around one 100 MB POST body.
//   build-bench/bench/bench_hostile_client [polls=100]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/socket.h"
#include "stats.h"
#include "support/process.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// VmRSS or VmHWM (the peak) of a process, in MB.
double memory_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return -1;
}

std::vector<double> poll_times(int port, int polls) {
  std::vector<double> ms;
  for (int i = 0; i < polls; ++i) {
    const auto t0 = Clock::now();
    HttpReply r = http(port, "GET", "/state", "", {}, 15);
    if (r.status == 200) ms.push_back(bench::ms_between(t0, Clock::now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return ms;
}

// Sends a POST /connect announcing and sending 100 MB; the status of the
// reply (0 when none came) and how many bytes went out.
int send_100mb(int port, size_t& sent) {
  namespace net = ombrix::net;
  const size_t total = 100u * 1024 * 1024;
  const net::Connected c = net::tcp_connect(0x7F000001u, static_cast<std::uint16_t>(port), 2000);
  if (c.socket == net::NO_SOCKET) return 0;
  std::string head = "POST /connect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(total) +
                     "\r\n\r\n";
  std::string chunk = head + "{\"ip\": \"" + std::string(64 * 1024, '9');
  sent = 0;
  std::string reply;
  char buf[4096];
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (sent < total && Clock::now() < until) {
    if (net::wait_ready(c.socket, true, 100) == 1) {
      const long n = net::send_some(c.socket, chunk.data(), chunk.size());
      if (n < 0 && !net::would_block(net::last_error())) break;
      if (n > 0) {
        sent += static_cast<size_t>(n);
        chunk = std::string(64 * 1024, '9');
      }
    }
    if (net::wait_ready(c.socket, false, 0) == 1) {
      const long n = net::receive_some(c.socket, buf, sizeof buf);
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
      if (n <= 0) break;
    }
  }
  while (net::wait_ready(c.socket, false, 1000) == 1) {
    const long n = net::receive_some(c.socket, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  net::close(c.socket);
  return parse_reply(reply).status;
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::atoi(argv[1]) : 100;
  Child sim = Child::start({OMBRIX_PORTAL_SIM_BIN, "--port", "0"});
  const std::string line = sim.wait_line("Ombrix portal simulator on ", 10);
  const std::string portal = line.substr(
      line.find("http://"), line.find_first_of(" \r\n", line.find("http://")) - line.find("http://"));
  int port = 0;
  Child agent = start_agent({"--simulate", "--portal", portal}, port);
  if (port == 0) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.err().c_str());
    return 1;
  }
  http(port, "POST", "/connect", "{}");

  const std::vector<double> running = poll_times(port, polls);
  ::kill(sim.pid(), SIGSTOP);
  std::vector<double> stopped = poll_times(port, polls);
  ::kill(sim.pid(), SIGCONT);
  std::sort(stopped.begin(), stopped.end());
  std::printf(
      "GET /state, portal running: median %.2f ms; portal stopped: median %.2f ms, p99 %.2f ms, "
      "max %.2f ms (%zu of %d polls answered)\n",
      bench::median(running), bench::median(stopped), bench::percentile(stopped, 0.99),
      stopped.empty() ? 0.0 : stopped.back(), stopped.size(), polls);
  const bench::Spread s = bench::spread(stopped);
  std::printf("FIGURE state_poll_portal_stopped_ms %.6g ms min=%.6g max=%.6g n=%zu goal=<50\n", s.median,
              s.min, s.max, stopped.size());

  const double rss0 = memory_mb(agent.pid(), "VmRSS"), hwm0 = memory_mb(agent.pid(), "VmHWM");
  size_t sent = 0;
  const int status = send_100mb(port, sent);
  const double rss1 = memory_mb(agent.pid(), "VmRSS"), hwm1 = memory_mb(agent.pid(), "VmHWM");
  HttpReply st = http(port, "GET", "/state");
  std::printf(
      "100 MB POST /connect: status %d after %.1f MB sent; agent resident %.1f -> %.1f MB, "
      "peak %.1f -> %.1f MB; GET /state then %zu bytes\n",
      status, static_cast<double>(sent) / 1048576.0, rss0, rss1, hwm0, hwm1, st.body.size());
  std::printf("FIGURE body_100mb_peak_growth_mb %.6g MB goal=<8\n", hwm1 - hwm0);
  agent.kill_now();
  sim.kill_now();
  return status == 413 ? 0 : 1;
}

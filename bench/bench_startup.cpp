// Whole-process figures of the headless agent: time from exec to its start
// line, and resident memory once idle.
//   build-release/bench/bench_startup [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<double> start_ms;
  std::vector<double> rss_mib;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto child = testsupport::Child::start(
        {OMBRIX_AGENT_BIN, "--no-browser", "--port", "0", "--portal", "http://127.0.0.1:9"});
    std::string line = child.wait_line("Ombrix Agent serving on ", 10);
    auto t1 = std::chrono::steady_clock::now();
    if (line.empty()) {
      std::fprintf(stderr, "agent did not start: %s\n", child.err().c_str());
      return 1;
    }
    start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (i < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      rss_mib.push_back(rss_kib(child.pid()) / 1024.0);
    }
    child.kill_now();
  }
  std::printf("start to start line, headless: median %.2f ms over %d runs (min %.2f, max %.2f)\n",
              median(start_ms), runs, *std::min_element(start_ms.begin(), start_ms.end()),
              *std::max_element(start_ms.begin(), start_ms.end()));
  std::printf("idle resident memory, headless: median %.2f MiB over %zu runs\n", median(rss_mib),
              rss_mib.size());
  return 0;
}

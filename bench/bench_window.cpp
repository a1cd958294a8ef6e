// The desktop window's figures:
//   bench_window [all [N]]     everything below in one go (N startup runs,
//                              default 9): startup on the environment's
//                              display, or on an Xvfb of its own when DISPLAY
//                              is unset; refresh and handlers in children on
//                              the offscreen platform;
//   bench_window startup [N]   time from starting the agent to its window on
//                              screen (median of N runs) and resident memory
//                              with the window open; uses the display of the
//                              environment, or starts its own Xvfb without one;
//   bench_window refresh [N]   the once-a-second refresh, N calls;
//   bench_window handlers      the longest event handled on the window thread
//                              and the longest gap between 5 ms timer ticks
//                              during a discovery scan (in network namespaces,
//                              so as root), a connect and a full provisioning
//                              run.
// Exit status 2, with the reason on the last line of stderr, when a part
// cannot run here (no Xvfb, no network namespaces); the parts that could run
// have printed their figures.
// The agent's code runs as it does in the agent: the startup child calls the
// same serve() and run_qt() as web/main.cpp, with the simulated mAP and a
// portal address on loopback where nothing listens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent_ui_qt/app.h"
#include "agent_ui_qt/driver.h"
#include "agent_ui_qt/icons.h"
#include "agent_ui_qt/run_qt.h"
#include "agent_ui_qt/win.h"
#include "core/config.h"
#include "core/state.h"
#include "core/unit_session.h"
#include "stats.h"
#include "support/fake_mndp.h"
#include "support/netns.h"
#include "support/portal_sim_fixture.h"
#include "support/wait.h"
#include "web/service.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// ---- startup: the child side ----

bool g_child = false;

class ShownProbe : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    if (done_ || ev->type() != QEvent::Expose) return false;
    auto* w = qobject_cast<QWindow*>(obj);
    if (!w || w->title() != "Ombrix Agent") return false;
    done_ = true;
    std::printf("SHOWN %.3f\n", realtime_ms());
    std::fflush(stdout);
    // Memory once the window has settled (first refreshes included).
    QTimer::singleShot(2500, [] {
      std::printf("RSS %ld\n", rss_kb());
      std::fflush(stdout);
      _exit(0);
    });
    return false;
  }

 private:
  bool done_ = false;
};

void install_probe() {
  if (g_child && qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
      QCoreApplication::instance()->inherits("QApplication"))
    QCoreApplication::instance()->installEventFilter(new ShownProbe);
}
Q_COREAPP_STARTUP_FUNCTION(install_probe)

int child_startup() {
  g_child = true;
  ombrix::set_base_url("http://127.0.0.1:9");
  ombrix::web::DesktopWindow window;
  window.unavailable_reason = [] { return ombrix::ui::window_unavailable_reason(); };
  window.run = [](bool simulate) { return ombrix::ui::run_qt(ombrix::ui::real_driver(), simulate); };
  return ombrix::web::serve(0, true, true, &window);
}

int bench_startup(int runs) {
  std::vector<double> shown;
  std::vector<double> rss;
  for (int i = 0; i < runs; ++i) {
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char self[] = "/proc/self/exe";
    char mode[] = "--child-startup";
    char* argv[] = {self, mode, nullptr};
    const double t0 = realtime_ms();
    pid_t pid;
    if (posix_spawn(&pid, self, &fa, nullptr, argv, environ) != 0) return 1;
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t s = text.find("SHOWN "), r = text.find("RSS ");
    if (s == std::string::npos || r == std::string::npos) {
      std::fprintf(stderr, "run %d: no window (%s)\n", i, text.c_str());
      return 1;
    }
    shown.push_back(std::stod(text.substr(s + 6)) - t0);
    rss.push_back(std::stod(text.substr(r + 4)) / 1024.0);
  }
  auto sp = bench::spread(shown);
  auto mp = bench::spread(rss);
  std::printf("window shown after start: median %.1f ms (min %.1f, max %.1f) over %d runs\n", sp.median,
              sp.min, sp.max, runs);
  std::printf("resident memory with the window open: median %.1f MB (max %.1f)\n", mp.median, mp.max);
  bench::figure("window_shown_ms", shown, "ms");
  bench::figure("idle_rss_window_mb", rss, "MB");
  return 0;
}

// An Xvfb of our own on a display number it picks itself (-displayfd), for a
// machine without a display. Ends with this process, should that die first.
struct OwnXvfb {
  pid_t pid = -1;
  std::string display;  // ":N"
  std::string why;      // why it did not start

  OwnXvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
      why = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
      why = std::string("fork: ") + std::strerror(errno);
      return;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      close(fds[0]);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number once it accepts clients; EOF means it ended.
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (text.find('\n') == std::string::npos) {
      int status = 0;
      const bool ended = waitpid(pid, &status, WNOHANG) == pid;
      why = ended && WIFEXITED(status) && WEXITSTATUS(status) == 127
                ? "no display and no Xvfb to start (install the xvfb package, or set DISPLAY)"
                : "no display, and Xvfb did not come up within 15 s";
      stop();
      return;
    }
    display = ":" + text.substr(0, text.find('\n'));
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OwnXvfb() { stop(); }
};

// startup on the environment's display, or on an Xvfb of its own when there
// is none. Returns 2 with the reason on stderr when neither is there.
int bench_startup_anywhere(int runs) {
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return bench_startup(runs);
  OwnXvfb x;
  if (x.display.empty()) {
    std::fprintf(stderr, "startup: %s\n", x.why.c_str());
    return 2;
  }
  std::printf("startup on an Xvfb of its own, display %s\n", x.display.c_str());
  setenv("DISPLAY", x.display.c_str(), 1);
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("WAYLAND_DISPLAY");
  const int rc = bench_startup(runs);
  unsetenv("DISPLAY");
  return rc;
}

// ---- in-process figures ----

// Times every event the window thread handles (outermost deliveries only).
class TimingApp : public ombrix::ui::App {
 public:
  using App::App;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0) {
      bool r = App::notify(receiver, event);
      --depth_;
      return r;
    }
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    bool r = App::notify(receiver, event);
    const double ms = bench::ms_between(t0, Clock::now());
    const double cpu = thread_cpu_ms() - c0;
    --depth_;
    if (ms > longest) {
      longest = ms;
      longest_what =
          std::string(receiver->metaObject()->className()) + " event " + std::to_string(event->type());
    }
    longest_cpu = std::max(longest_cpu, cpu);
    return r;
  }
  double longest = 0;      // wall time: what the operator waits
  double longest_cpu = 0;  // the window thread's own CPU time: the cost without other programs' load
  std::string longest_what;

 private:
  int depth_ = 0;
};

TimingApp* g_app = nullptr;

template <class P>
bool pump_until(P&& pred, double seconds) {
  return testsupport::wait_until(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return pred();
      },
      seconds, 1);
}

struct TickWatch {
  QTimer timer;
  Clock::time_point last = Clock::now();
  double worst = 0;
  TickWatch() {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      worst = std::max(worst, bench::ms_between(last, now));
      last = now;
    });
    timer.start();
  }
};

void reset_state() {
  std::lock_guard<std::mutex> g(ombrix::STATE_LOCK);
  ombrix::STATE = ombrix::AgentState{};
  ombrix::STATE.simulate = true;
}

int bench_refresh(int calls) {
  reset_state();
  testsupport::PortalSim sim(false, {"--pair-code", "ABCD-1234"});
  sim.use_as_portal();
  ombrix::ui::Driver d = ombrix::ui::real_driver();
  d.status_every = 3600;
  ombrix::ui::Win w(d);
  w.show();
  w.ip->setText("192.168.88.1");
  w.on_connect();
  pump_until([&] { return w.busy.empty(); }, 20);
  ombrix::v2_refresh_status();
  std::vector<double> steady, changing, cpu;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    w.refresh();
    steady.push_back(bench::ms_between(t0, Clock::now()));
  }
  // A run under way: every call finds a step changed.
  for (int i = 0; i < calls; ++i) {
    const auto step = ombrix::STEPS[static_cast<size_t>(i) % 9];
    ombrix::_step(step, i % 2 ? "fail" : "pass", i % 2 ? "refused by the unit" : "ok");
    auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    w.refresh();
    cpu.push_back(thread_cpu_ms() - c0);
    changing.push_back(bench::ms_between(t0, Clock::now()));
  }
  auto a = bench::spread(steady), b = bench::spread(changing);
  std::sort(steady.begin(), steady.end());
  std::sort(cpu.begin(), cpu.end());
  std::sort(changing.begin(), changing.end());
  std::printf("refresh, nothing changed: median %.3f ms, p99 %.3f ms, max %.3f ms (%d calls)\n", a.median,
              bench::percentile(steady, 0.99), a.max, calls);
  std::printf("refresh, a step changed each call: median %.3f ms, p99 %.3f ms, max %.3f ms (%d calls)\n",
              b.median, bench::percentile(changing, 0.99), b.max, calls);
  std::printf("  its CPU time on the window thread: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              bench::median(cpu), bench::percentile(cpu, 0.99), cpu.back());
  // The goal holds for the heavier of the two: a refresh during a run, when
  // the ladder has something to repaint.
  bench::figure("window_refresh_ms", changing, "ms");
  bench::figure("window_refresh_unchanged_ms", steady, "ms");
  return 0;
}

// The longest of all phases so far.
double g_longest_wall = 0, g_longest_cpu = 0, g_longest_gap = 0;

void report(const char* what, const TickWatch& ticks) {
  std::printf(
      "%-34s longest handler %.2f ms wall (%s), %.2f ms CPU; longest gap between 5 ms ticks %.2f ms\n", what,
      g_app->longest, g_app->longest_what.c_str(), g_app->longest_cpu, ticks.worst);
  g_longest_wall = std::max(g_longest_wall, g_app->longest);
  g_longest_cpu = std::max(g_longest_cpu, g_app->longest_cpu);
  g_longest_gap = std::max(g_longest_gap, ticks.worst);
}

int bench_handlers() {
  reset_state();
  testsupport::PortalSim sim(false, {"--pair-code", "ABCD-1234"});
  sim.use_as_portal();

  // Discovery in a pair of namespaces, one fake unit announcing twelve.
  const std::string why = testsupport::netns_unavailable_reason();
  // The figures are the longest over all three phases; without the scan
  // they would claim more than was measured.
  if (!why.empty()) {
    std::fprintf(stderr, "handlers: no network namespaces for the discovery scan: %s\n", why.c_str());
    return 2;
  }
  ombrix::ui::Driver d = ombrix::ui::real_driver();
  d.status_every = 5.0;
  testsupport::Netns agent("benchwa"), units("benchwu");
  testsupport::link_veth(agent, "oxagent", "10.79.0.1/24", units, "oxunits", "10.79.0.2/24");
  testsupport::FakeUnitConfig cfg;
  for (int i = 0; i < 12; ++i) {
    testsupport::UnitAnnouncement u;
    char mac[18];
    std::snprintf(mac, sizeof mac, "0A:00:00:00:00:%02X", i);
    u.mac = mac;
    u.identity = "unit-" + std::to_string(i);
    cfg.datagrams.push_back({testsupport::routeros_719_announcement(u), "10.79.0.2"});
  }
  testsupport::FakeMndpUnit unit(units, cfg);
  unit.ready();
  d.mndp_discover = [ns = &agent](double t, bool probe, const ombrix::FoundCallback& f) {
    ns->enter();
    return ombrix::mndp_discover(t, probe, f);
  };
  ombrix::ui::Win w(d);
  w.show();
  pump_until([] { return false; }, 0.3);

  {
    g_app->longest = g_app->longest_cpu = 0;
    TickWatch ticks;
    w.on_discover();
    pump_until([&] { return w.btn_disc->isEnabled(); }, 20);
    report("discovery scan (8 s, 12 units):", ticks);
  }
  {
    g_app->longest = g_app->longest_cpu = 0;
    TickWatch ticks;
    w.on_connect();
    pump_until([&] { return w.busy.empty(); }, 20);
    pump_until([] { return false; }, 1.2);
    report("connect (simulated mAP):", ticks);
  }
  {
    ombrix::_v2_set(ombrix::Json{{"net_ok", true}});
    w.pair->setText("ABCD-1234");
    g_app->longest = g_app->longest_cpu = 0;
    TickWatch ticks;
    w.on_start();
    pump_until([&] { return w.busy.empty(); }, 60);
    pump_until([] { return false; }, 1.2);
    report("full provisioning run:", ticks);
    std::printf("  run ended in phase %s, bar %d/9\n", ombrix::state_copy().phase.c_str(), w.bar->value());
  }
  // One value for the whole run: the longest of the three phases. Wall time
  // is what the operator sees (other programs' load included); CPU time is
  // the window thread's own cost.
  bench::figure("window_longest_handler_wall_ms", g_longest_wall, "ms");
  bench::figure("window_longest_handler_cpu_ms", g_longest_cpu, "ms");
  bench::figure("window_longest_tick_gap_ms", g_longest_gap, "ms");
  return 0;
}

// Runs this program again with `args`, on the offscreen platform, its output
// going where ours goes; returns its exit status (1 when it did not end).
int run_child(const std::vector<std::string>& args) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env_text.emplace_back(*e);
  env_text.emplace_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<std::string> all{self};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Every part in turn; each part that cannot run here is named, and the
// status is then 2 (or 1 when a part failed).
int bench_all(int startup_runs) {
  std::vector<std::string> skipped;
  bool failed = false;
  auto account = [&](const char* part, int rc) {
    if (rc == 2) skipped.emplace_back(part);
    if (rc != 0 && rc != 2) {
      std::fprintf(stderr, "%s: failed (exit status %d)\n", part, rc);
      failed = true;
    }
  };
  account("startup", bench_startup_anywhere(startup_runs));
  account("refresh", run_child({"refresh", "2000"}));
  account("handlers", run_child({"handlers"}));
  if (failed) return 1;
  if (!skipped.empty()) {
    std::string list;
    for (const auto& p : skipped) list += (list.empty() ? "" : ", ") + p;
    std::fprintf(stderr, "not measured here: %s (reasons above)\n", list.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  if (mode == "--child-startup") return child_startup();
  if (mode == "all") return bench_all(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
  if (mode == "startup") return bench_startup_anywhere(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
  // The in-process parts need no screen: offscreen unless told otherwise.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int qargc = 1;
  g_app = new TimingApp(qargc, argv);
  ombrix::ui::draw_icons();
  if (mode == "refresh") return bench_refresh(argc > 2 ? std::atoi(argv[2]) : 2000);
  if (mode == "handlers") return bench_handlers();
  std::fprintf(stderr, "usage: bench_window [all [N] | startup [N] | refresh [N] | handlers]\n");
  return 1;
}

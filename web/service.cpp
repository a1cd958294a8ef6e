#include "web/service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/socket.h"
#include "core/state.h"
#include "core/text.h"
#include "web/bounded_server.h"
#include "web/endpoints.h"
#include "web/frame.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include "agentlib/run_tool.h"
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace ombrix::web {

namespace {

std::atomic<double> g_last_poll{0.0};

// Decimal integer, optionally signed, surrounding blanks allowed. A number too
// large for the type still counts as a number (the bind then refuses it).
std::optional<long long> parse_port(const std::string& text) {
  std::string s = trim(text);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    if (v < 1000000000000LL) v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

CommandLine parse_args(const std::vector<std::string>& args) {
  CommandLine cl;
  bool port_seen = false, portal_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--simulate") {
      cl.simulate = true;
    } else if (a == "--no-browser") {
      cl.no_browser = true;
    } else if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == "--port" && !port_seen) {
      port_seen = true;
      if (i + 1 < args.size())
        if (auto p = parse_port(args[i + 1])) cl.port = *p;
    } else if (a == "--portal" && !portal_seen) {
      portal_seen = true;
      cl.portal = i + 1 < args.size() ? args[i + 1] : std::string();
    }
  }
  return cl;
}

std::string usage_text() {
  return std::string(
             "Usage: ombrix-agent [--simulate] [--no-browser] [--port N] [--portal URL]\n"
             "\n"
             "Commissions RouterOS units on the bench and serves its page on 127.0.0.1.\n"
             "\n"
             "  --simulate      use a simulated mAP 2nD instead of a real unit\n"
             "  --no-browser    serve the local HTTP API only (no window)\n"
             "  --port N        port of the local service (default 8474; 0 picks a free one)\n"
             "  --portal URL    portal base URL (default ") +
         OMBRIX_BASE_URL +
         "); https, or http for loopback hosts\n"
         "  --version       print the version and exit\n"
         "  --help          print this text and exit\n";
}

Routes all_routes() {
  Routes routes;
  add_page_routes(routes);
  add_unit_routes(routes);
  add_discovery_routes(routes);
  return routes;
}

bool watchdog_should_exit(double now, double last_poll, double heartbeat, bool busy) {
  double idle = now - std::max(last_poll, heartbeat);
  return busy ? idle > 3600.0 : idle > 120.0;
}

// Idle time must neither jump with the wall clock (a time sync, a change of
// time zone by hand) nor grow while the notebook sleeps: with the lid closed
// for a while, the page's next poll comes right after waking, and it must
// still find the agent there. Linux's CLOCK_MONOTONIC stands still in suspend
// (CLOCK_BOOTTIME would count it); Windows' unbiased interrupt time likewise
// leaves out sleep and hibernation, which GetTickCount64 and the interrupt
// time would count.
double idle_clock_seconds() {
#ifdef _WIN32
  ULONGLONG t = 0;
  QueryUnbiasedInterruptTime(&t);
  return static_cast<double>(t) / 1e7;
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
#endif
}

IdleWatch::IdleWatch(double heartbeat) : heartbeat_value_(heartbeat) {}

bool IdleWatch::should_exit(double now, double last_poll, double heartbeat, bool busy) {
  // The heartbeat is a time on the window's own clock: only its changing is
  // read, and a beat dates from the check that first sees it.
  if (heartbeat != heartbeat_value_) {
    heartbeat_value_ = heartbeat;
    heartbeat_seen_ = now;
  }
  return watchdog_should_exit(now, last_poll, heartbeat_seen_, busy);
}

void touch_last_poll() { g_last_poll.store(idle_clock_seconds()); }
double last_poll_time() { return g_last_poll.load(); }

void end_process(int status) {
  // _Exit runs no clean-up, so whatever the streams still buffer is written
  // here or never.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::vector<std::string> browser_candidates() {
#ifdef _WIN32
  // Read in UTF-16: a profile folder named in letters outside the ANSI code
  // page would come back mangled from getenv.
  auto env = [](const char* name, const char* fallback) { return env_utf8(name).value_or(fallback); };
  std::string pf = env("ProgramFiles", "C:\\Program Files");
  std::string pf86 = env("ProgramFiles(x86)", "C:\\Program Files (x86)");
  std::string local = env("LocalAppData", "");
  auto join = [](const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return (a.back() == '\\' || a.back() == '/') ? a + b : a + "\\" + b;
  };
  return {join(pf86, "Microsoft\\Edge\\Application\\msedge.exe"),
          join(pf, "Microsoft\\Edge\\Application\\msedge.exe"),
          join(pf, "Google\\Chrome\\Application\\chrome.exe"),
          join(pf86, "Google\\Chrome\\Application\\chrome.exe"),
          join(local, "Google\\Chrome\\Application\\chrome.exe")};
#else
  return {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"};
#endif
}

namespace {
#ifndef _WIN32
bool spawn_detached(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  // The browser outlives the agent and is never waited for; SIGCHLD is ignored
  // in serve() so it leaves no zombie behind.
  return posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, cargv.data(), environ) == 0;
}
#endif
}  // namespace

void open_window(const std::string& url) {
  for (const std::string& exe : browser_candidates()) {
#ifdef _WIN32
    const std::wstring program = widen(exe);
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::wstring cmd = widen(join_windows_command_line({exe, "--app=" + url, "--window-size=740,920"}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                       nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return;
    }
#else
    if (access(exe.c_str(), X_OK) != 0) continue;
    if (spawn_detached({exe, "--app=" + url, "--window-size=740,920"})) return;
#endif
  }
#ifdef _WIN32
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
  spawn_detached({"xdg-open", url});
#endif
}

namespace {

// Every request starts at once on a thread of its own, so a slow discovery or
// unit write delays no other; but threads are kept for the next requests
// rather than ended, since starting and ending one per poll cost more CPU
// than answering the poll (pages poll several times a second). A thread idle
// for two seconds ends, so an agent nobody polls holds none of them.
class ElasticPool : public httplib::TaskQueue {
 public:
  ElasticPool() : s_(std::make_shared<Shared>()) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> g(s_->lock);
    s_->tasks.push_back(std::move(fn));
    if (s_->idle >= s_->tasks.size()) {
      s_->ready.notify_one();
      return;
    }
    g.unlock();
    // Workers hold the shared part: the library deletes the queue when it
    // stops listening, while requests may still be under way.
    std::thread([s = s_] { work(*s); }).detach();
  }
  void shutdown() override {}

 private:
  static constexpr auto IDLE_END = std::chrono::seconds(2);

  struct Shared {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    size_t idle = 0;
  };

  static void work(Shared& s) {
    std::unique_lock<std::mutex> g(s.lock);
    for (;;) {
      if (s.tasks.empty()) {
        ++s.idle;
        const bool got = s.ready.wait_for(g, IDLE_END, [&s] { return !s.tasks.empty(); });
        --s.idle;
        if (!got) break;
      }
      std::function<void()> fn = std::move(s.tasks.front());
      s.tasks.pop_front();
      g.unlock();
      fn();
      fn = nullptr;  // the request's captures go before the thread waits again
      g.lock();
    }
  }

  std::shared_ptr<Shared> s_;
};

std::string bind_error_text(long long port) {
  const std::string why = net::loopback_bind_error(static_cast<std::uint16_t>(port));
  return why.empty() ? "the port is in use or not allowed" : why;
}

}  // namespace

namespace {

// The bound service, before it answers anything.
struct Listener {
  std::unique_ptr<BoundedServer> svr;
  int bound = 0;
  std::string url;
#ifndef _WIN32
  sigset_t interrupts;
#endif
};

// Start-up: the simulate flag, the poll clock, the socket and the start line.
// Nothing is left running when binding fails.
std::string g_start_failure;

std::optional<Listener> start_up(long long port, bool simulate) {
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    STATE.simulate = simulate;
  }
  touch_last_poll();

  if (port < 0 || port > 65535) {
    g_start_failure = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": port outside 0 to 65535";
    std::fprintf(stderr, "ombrix-agent: %s\n", g_start_failure.c_str());
    return std::nullopt;
  }

  Listener l;
#ifndef _WIN32
  // Interrupts are taken by one thread that stops the service; every other
  // thread inherits the blocked mask.
  sigemptyset(&l.interrupts);
  sigaddset(&l.interrupts, SIGINT);
  sigaddset(&l.interrupts, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &l.interrupts, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_IGN);
#endif

  l.svr = std::make_unique<BoundedServer>();
  httplib::Server& svr = *l.svr;
  svr.new_task_queue = [] { return new ElasticPool; };
  svr.set_keep_alive_max_count(1);
  svr.set_read_timeout(10, 0);
  svr.set_payload_max_length(MAX_BODY_BYTES);
  // A second agent must fail to bind the port rather than share it and take
  // part of the requests. On Linux plain address reuse does that (port
  // sharing would not); on Windows SO_REUSEADDR lets any later socket bind the
  // same port, so the port is taken for exclusive use there instead.
  std::intptr_t listen_fd = -1;
  svr.set_socket_options([&listen_fd](auto sock) {
    net::hold_listen_port(static_cast<net::Socket>(sock));
    listen_fd = static_cast<std::intptr_t>(sock);
  });

  if (port == 0) {
    l.bound = svr.bind_to_any_port("127.0.0.1");
    if (l.bound <= 0) l.bound = 0;
  } else if (svr.bind_to_port("127.0.0.1", static_cast<int>(port))) {
    l.bound = static_cast<int>(port);
  }
  // An agent started right after another ended finds the port refused while
  // the connections the other one closed are still closing (Windows, with
  // exclusive use); they are gone within moments, so the bind is tried again
  // for a while as long as nobody serves the port.
  for (int tries = 0;
       l.bound == 0 && port != 0 && tries < 120 && net::rebind_may_succeed(static_cast<std::uint16_t>(port));
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (svr.bind_to_port("127.0.0.1", static_cast<int>(port))) l.bound = static_cast<int>(port);
  }
  if (l.bound == 0) {
    g_start_failure = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + bind_error_text(port);
    std::fprintf(stderr, "ombrix-agent: %s\n", g_start_failure.c_str());
    return std::nullopt;
  }

  // The library listens with a backlog of 5: a burst of pages polling at once
  // would overflow it, and each dropped connection waits out a SYN retry
  // (1 s, then 3 s, 7 s). Listening again raises the backlog on Linux.
  if (listen_fd >= 0) net::listen_backlog(listen_fd, 128);

  l.url = "http://127.0.0.1:" + std::to_string(l.bound) + "/";
  std::fputs(("Ombrix Agent serving on " + l.url + "\n").c_str(), stdout);
  std::fflush(stdout);
  return l;
}

void start_watchdog() {
  std::thread([] {
    IdleWatch watch(HEARTBEAT.t.load());
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      bool busy;
      {
        std::lock_guard<std::mutex> g(STATE_LOCK);
        busy = STATE.busy_phase();
      }
      busy = busy || BUSY.n.load() > 0;
      if (watch.should_exit(idle_clock_seconds(), last_poll_time(), HEARTBEAT.t.load(), busy)) end_process(0);
    }
  }).detach();
}

#ifndef _WIN32
// Ctrl-C in the agent's terminal, or a TERM from whoever started it, is taken
// by one thread (every other one has the two signals blocked): without it an
// agent showing its window could be stopped by nothing short of a KILL.
void on_interrupt(const Listener& l, std::function<void()> then) {
  std::thread([sigs = l.interrupts, then = std::move(then)] {
    int sig = 0;
    sigwait(&sigs, &sig);
    then();
  }).detach();
}
#endif

enum class FrontEnd { window, page, none };

// The window when it can start, else the page; nothing with --no-browser.
// A window that cannot start is said on standard error, once.
FrontEnd choose_front_end(bool open_browser, const DesktopWindow* window) {
  if (!open_browser) return FrontEnd::none;
  if (!window) return FrontEnd::page;
  const std::string why = window->unavailable_reason ? window->unavailable_reason() : std::string();
  if (why.empty()) return FrontEnd::window;
  std::fprintf(stderr, "ombrix-agent: desktop window unavailable (%s); opening the page instead\n",
               why.c_str());
  return FrontEnd::page;
}

// Whoever started the agent (scripts/run, a wrapper) learns from this line
// which front-end to describe, instead of guessing from the binary or waiting
// for a line that may never come.
void say_front_end(FrontEnd front, const std::string& url) {
  const std::string what = front == FrontEnd::window ? "the desktop window"
                           : front == FrontEnd::page ? "the page at " + url + " in a browser"
                                                     : "none (--no-browser): the local API only";
  std::fprintf(stderr, "ombrix-agent: front-end: %s\n", what.c_str());
  std::fflush(stderr);
}

// A POST body as the service reads it: through the library's reader, which
// undoes a chunked coding, and never past MAX_BODY_BYTES (a Content-Length
// over it was refused before, by screen()).
enum class BodyRead { ok, too_large, broken };
BodyRead read_body(const httplib::ContentReader& reader, std::string& body) {
  bool too_large = false;
  const bool read = reader([&](const char* data, size_t n) {
    if (body.size() + n > MAX_BODY_BYTES) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_large) return BodyRead::too_large;
  return read ? BodyRead::ok : BodyRead::broken;
}

void put_reply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  // One request per connection: the keep-alive limit of 1 makes the
  // library say "Connection: close" on every reply.
  res.set_content(reply.body, reply.content_type.c_str());
}

// The service: every request on a thread of its own until an interrupt
// (taken here unless the caller takes it), which ends the process (see
// below). Request threads use `routes` until the process ends: the caller
// never frees them.
[[noreturn]] void serve_requests(Listener& l, const Routes& routes, bool take_interrupts = true) {
  httplib::Server& svr = *l.svr;
  const int bound = l.bound;
  auto handle = [&routes, bound](const httplib::Request& req, httplib::Response& res, std::string body) {
    // Replies go out uncompressed, their Content-Length the length of the body:
    // on loopback compression only costs time (the library's brotli took 75 to
    // 185 ms for the page). The library picks the encoding from the request's
    // Accept-Encoding after this handler, so that header is dropped here; the
    // request object it passes is its own non-const one.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    RawRequest raw = raw_request_of(req);
    raw.body = std::move(body);
    put_reply(dispatch(routes, raw, bound), res);
  };
  svr.Get(".*", [&handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, ""); });
  svr.Post(".*", [&handle](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    std::string body;
    switch (read_body(reader, body)) {
      case BodyRead::ok: return handle(req, res, std::move(body));
      case BodyRead::too_large:
        return put_reply(Reply::detail(413, "request body too large (at most " +
                                                std::to_string(MAX_BODY_BYTES) + " bytes)"),
                         res);
      case BodyRead::broken: return put_reply(Reply::detail(400, "request body could not be read"), res);
    }
  });
  // Runs before the library reads a body: a request the frame refuses
  // whatever its body is refused here, its body never read, and a POST
  // without one is answered here.
  svr.set_pre_routing_handler([&handle, bound](const httplib::Request& req, httplib::Response& res) {
    if (std::optional<Reply> refused = screen(raw_request_of(req), bound)) {
      put_reply(*refused, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET" || (req.method == "POST" && !has_no_body(req)))
      return httplib::Server::HandlerResponse::Unhandled;
    handle(req, res, "");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Replies that the HTTP library makes itself (malformed request line, too
  // long a target, a head over the limits) still carry a JSON detail.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (BoundedServer::head_overran()) {
      res.status = 431;
      res.set_content(
          dumps(Json{{"detail", "request headers too large (at most " + std::to_string(MAX_HEAD_LINES) +
                                    " lines, " + std::to_string(MAX_HEAD_BYTES) + " bytes)"}}),
          "application/json");
    } else if (res.body.empty()) {
      res.set_content(dumps(Json{{"detail", "bad request (status " + std::to_string(res.status) + ")"}}),
                      "application/json");
    }
  });

  // Request threads, a run started by POST /start and the status refresh
  // work on STATE, the routes and the server until their last instruction:
  // the process ends without running a destructor under them, as the
  // watchdog ends it, and at once, so the ending is bounded in time.
#ifndef _WIN32
  if (take_interrupts) on_interrupt(l, [] { end_process(0); });
#endif
  const bool listened = svr.listen_after_bind();
  end_process(listened ? 0 : 1);
}

}  // namespace

std::string start_failure() { return g_start_failure; }

int serve(long long port, bool simulate, bool open_browser, const DesktopWindow* window) {
  std::optional<Listener> l = start_up(port, simulate);
  if (!l) return 1;
  // Chosen before any other thread exists: the window's probe forks.
  const FrontEnd front = choose_front_end(open_browser, window);
  say_front_end(front, l->url);
  start_watchdog();
  if (front == FrontEnd::window) {
    // The window's exit code ends the agent, without waiting for its jobs.
    // An interrupt ends it the same way, as the watchdog does.
#ifndef _WIN32
    on_interrupt(*l, [] { end_process(0); });
#endif
    // The service keeps answering beside the window (see window_front_routes).
    std::thread([&l] { serve_requests(*l, *new Routes(window_front_routes()), false); }).detach();
    end_process(window->run(simulate));
  }
  if (front == FrontEnd::page) {
    std::thread([url = l->url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      open_window(url);
    }).detach();
  }
  serve_requests(*l, *new Routes(all_routes()));
}

}  // namespace ombrix::web

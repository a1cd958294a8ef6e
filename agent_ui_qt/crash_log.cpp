#include "agent_ui_qt/crash_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>
#include <typeinfo>

#include "agent_ui_qt/throw_trace.h"
#include "core/text.h"

#ifdef _WIN32
#include <csignal>
#include <fcntl.h>
#include <io.h>
#else
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#endif

namespace ombrix::ui {

#ifndef _WIN32
// Without TEMP the log sits in /tmp, which every user can write: a symbolic
// link planted under its name is refused rather than followed, and the log
// (error texts, stacks) is readable by its owner only.
constexpr int LOG_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
#endif

std::string CRASH_LOG() {
  const char* temp = std::getenv("TEMP");
  std::string dir = temp && *temp ? temp : "/tmp";
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + CRASH_LOG_NAME;
}

std::string stamp_line() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + " " + std::string(50, '-');
}

namespace {

std::string demangle(const char* name) {
#ifndef _WIN32
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out) {
    std::string s(out);
    std::free(out);
    return s;
  }
#endif
  return name;
}

// "prog(_ZN6ombrix3fooEv+0x12) [0x...]" with the mangled name made readable.
std::string readable_frame(const char* line) {
  std::string s(line);
  const size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
}

std::string frames_text(void* const* frames, int count) {
  std::string out;
#ifndef _WIN32
  if (count <= 0) return "  (no stack recorded)\n";
  char** names = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) out += "  " + (names ? readable_frame(names[i]) : std::string("?")) + "\n";
  std::free(names);
#else
  out = "  (no stack recorded)\n";
#endif
  return out;
}

void append_to_log(const std::string& text, bool with_stacks) {
  const std::string path = CRASH_LOG();
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
  if (fd < 0) return;
  (void)!_write(fd, text.data(), static_cast<unsigned>(text.size()));
  if (with_stacks) dump_all_stacks(fd);
  _close(fd);
#else
  int fd = ::open(path.c_str(), LOG_FLAGS, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  if (with_stacks) dump_all_stacks(fd);
  ::close(fd);
#endif
}

}  // namespace

std::string current_error_report() {
  std::string kind = "unknown error", message;
  std::exception_ptr ep = std::current_exception();
#ifndef _WIN32
  if (const std::type_info* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
#endif
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  int count = 0;
  void* const* frames = last_throw_frames(count);
  return "Error: " + kind + ": " + message + "\nRaised at (most recent call first):\n" +
         frames_text(frames, count);
}

void log_window_error() {
  std::string text;
  try {
    text = "\n";
    text += stamp_line();
    text += "\n";
    text += current_error_report();
  } catch (...) {
    return;
  }
  append_to_log(text, true);
}

void log_worker_error() {
  std::string text;
  try {
    text = current_error_report();
  } catch (...) {
    return;
  }
  append_to_log(text, false);
}

// ---- Stacks of every thread and the native fault handler (async-signal-safe) ----

#ifndef _WIN32
namespace {

int g_fault_fd = -1;
int g_dump_fd = -1;
std::atomic<int> g_dump_done{0};
std::atomic_flag g_dumping = ATOMIC_FLAG_INIT;
int stack_signal() { return SIGRTMIN + 6; }

void put(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }

void put_num(int fd, long v) {
  char buf[24];
  int i = sizeof buf;
  buf[--i] = 0;
  if (v == 0) buf[--i] = '0';
  while (v > 0 && i > 0) {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  put(fd, buf + i);
}

// "Thread 1234 (name):" with the name from /proc, without a line end there.
void thread_header(int fd, long tid, const char* note) {
  put(fd, "Thread ");
  put_num(fd, tid);
  char path[64] = "/proc/self/task/";
  char num[24];
  int n = 0;
  for (long v = tid; v > 0 && n < 23; v /= 10) num[n++] = static_cast<char>('0' + v % 10);
  size_t len = std::strlen(path);
  while (n > 0) path[len++] = num[--n];
  std::memcpy(path + len, "/comm", 6);
  int cfd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (cfd >= 0) {
    char name[32];
    ssize_t r = ::read(cfd, name, sizeof name - 1);
    ::close(cfd);
    if (r > 0) {
      if (name[r - 1] == '\n') --r;
      name[r] = 0;
      put(fd, " (");
      put(fd, name);
      put(fd, ")");
    }
  }
  put(fd, note);
  put(fd, ":\n");
}

void own_stack(int fd) {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
}

void on_stack_signal(int) {
  const int saved = errno;
  int fd = g_dump_fd;
  if (fd >= 0) {
    thread_header(fd, static_cast<long>(::syscall(SYS_gettid)), "");
    own_stack(fd);
  }
  g_dump_done.store(1);
  errno = saved;
}

const char* fault_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault (SIGSEGV)";
    case SIGILL: return "Illegal instruction (SIGILL)";
    case SIGFPE: return "Floating-point exception (SIGFPE)";
    case SIGABRT: return "Aborted (SIGABRT)";
    case SIGBUS: return "Bus error (SIGBUS)";
  }
  return "Fatal signal";
}

void on_fatal(int sig) {
  // SA_RESETHAND has put the default action back: once the report is out,
  // raising the signal again ends the process as it would have ended.
  int fd = g_fault_fd;
  if (fd >= 0) {
    put(fd, "\nFatal fault: ");
    put(fd, fault_name(sig));
    put(fd, "\n");
    dump_all_stacks(fd);
  }
  ::raise(sig);
}

}  // namespace

void dump_all_stacks(int fd) {
  // One dump at a time; a second (a fault during a dump) writes only its own stack.
  const long self = static_cast<long>(::syscall(SYS_gettid));
  thread_header(fd, self, " (current thread)");
  own_stack(fd);
  if (g_dumping.test_and_set()) return;
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (got <= 0) break;
      for (long off = 0; off < got;) {
        // linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buf + off + 16, sizeof reclen);
        const char* name = buf + off + 19;
        off += reclen;
        long tid = 0;
        if (*name < '0' || *name > '9') continue;
        for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
        if (tid == self) continue;
        g_dump_fd = fd;
        g_dump_done.store(0);
        if (::syscall(SYS_tgkill, ::getpid(), tid, stack_signal()) != 0) continue;
        // A thread that cannot answer (stuck in the kernel with the signal
        // blocked) is given up on after 200 ms.
        int waited = 0;
        while (!g_dump_done.load() && waited < 200) {
          timespec ms{0, 1000000};
          ::nanosleep(&ms, nullptr);
          ++waited;
        }
        if (!g_dump_done.load()) {
          thread_header(fd, tid, "");
          put(fd, "  (no answer)\n");
        }
      }
    }
    ::close(dir);
  }
  g_dump_fd = -1;
  g_dumping.clear();
}

void _install_excepthook() {
  // The first backtrace loads the unwinder, which allocates: done here, not in a handler.
  void* warm[4];
  backtrace(warm, 4);

  struct sigaction sa {};
  sa.sa_handler = on_stack_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(stack_signal(), &sa, nullptr);

  if (g_fault_fd >= 0) return;
  g_fault_fd = ::open(CRASH_LOG().c_str(), LOG_FLAGS, 0600);
  if (g_fault_fd < 0) return;

  // A stack overflow leaves no stack for the handler: it gets one of its own.
  static char alt[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  sigaltstack(&ss, nullptr);

  struct sigaction fa {};
  fa.sa_handler = on_fatal;
  sigemptyset(&fa.sa_mask);
  fa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS}) sigaction(sig, &fa, nullptr);
}

#else  // _WIN32: the fault's name only; the stacks need the debug help library.

namespace {
int g_fault_fd = -1;
void on_fatal(int sig) {
  const char* name = sig == SIGSEGV ? "\nFatal fault: Segmentation fault (SIGSEGV)\n"
                     : sig == SIGILL ? "\nFatal fault: Illegal instruction (SIGILL)\n"
                     : sig == SIGFPE ? "\nFatal fault: Floating-point exception (SIGFPE)\n"
                                     : "\nFatal fault: Aborted (SIGABRT)\n";
  if (g_fault_fd >= 0) (void)!_write(g_fault_fd, name, static_cast<unsigned>(std::strlen(name)));
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
}  // namespace

void dump_all_stacks(int fd) {
  const char* s = "(thread stacks are not recorded on this system)\n";
  (void)!_write(fd, s, static_cast<unsigned>(std::strlen(s)));
}

void _install_excepthook() {
  if (g_fault_fd >= 0) return;
  g_fault_fd = _open(CRASH_LOG().c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
  if (g_fault_fd < 0) return;
  for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, on_fatal);
}

#endif

// ---- The previous-crash check ----

bool read_crash_log(std::string& text) {
#ifdef _WIN32
  std::ifstream in(CRASH_LOG(), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  text = ss.str();
  return true;
#else
  int fd = ::open(CRASH_LOG().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return false;
  text = std::move(out);
  return true;
#endif
}

bool crash_unannounced(const std::string& log_text) {
  std::string_view rest(log_text);
  // Only a marker at the start of a line counts: a report may quote anything.
  for (size_t pos = 0; (pos = log_text.find(CRASH_SEEN_MARKER, pos)) != std::string::npos; ++pos) {
    if (pos != 0 && log_text[pos - 1] != '\n') continue;
    size_t eol = log_text.find('\n', pos);
    rest = eol == std::string::npos ? std::string_view() : std::string_view(log_text).substr(eol + 1);
  }
  return !trim(rest).empty();
}

void mark_crash_announced() {
  std::string stamp = stamp_line();
  append_to_log("\n" + std::string(CRASH_SEEN_MARKER) + stamp.substr(0, 19) + " ====\n", false);
}

std::string tail_lines(const std::string& text, int n) {
  const std::string t = trim(text);
  size_t start = t.size();
  for (int lines = 0; start > 0; --start) {
    if (t[start - 1] == '\n' && ++lines == n) break;
  }
  return t.substr(start);
}

}  // namespace ombrix::ui

#include "core/crash_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <typeinfo>

#include "core/text.h"
#include "core/throw_trace.h"

// GCC's C++ runtime, MinGW's too, names the error in flight and reads
// mangled names back.
#include <cxxabi.h>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include <csignal>
#else
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace ombrix {

// ---- Where the log is, and opening it only when it is the agent's own ----

namespace {

// A log handle: a file descriptor, or a Windows HANDLE; NO_LOG when none.
constexpr std::intptr_t NO_LOG = -1;

#ifdef _WIN32

std::string utf8_of(const std::wstring& w) {
  if (w.empty()) return "";
  const int wn = static_cast<int>(w.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wn, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), wn, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring crash_log_w() {
  std::wstring dir;
  if (const wchar_t* t = _wgetenv(L"TEMP"); t && *t) {
    dir = t;
  } else {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    dir = n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring(L"C:\\Windows\\Temp");
  }
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + L"OmbrixAgent-crash.log";
}

// Whether the file's owner is the user the agent runs as (or the owner its
// token gives new files, the Administrators group for an elevated agent).
bool owned_by_this_user(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS)
    return false;
  bool mine = false;
  HANDLE token = nullptr;
  if (owner && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(8) unsigned char user[256], new_owner[256];
    DWORD got = 0;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &got))
      mine = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    if (!mine && GetTokenInformation(token, TokenOwner, new_owner, sizeof new_owner, &got))
      mine = EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(new_owner)->Owner);
    CloseHandle(token);
  }
  LocalFree(sd);
  return mine;
}

// The log, opened without following a link (a reparse point is opened as
// itself and then refused), and kept only when it is a plain file with one
// name, owned by this user.
std::intptr_t open_log(bool for_append) {
  const DWORD access =
      for_append ? FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE : GENERIC_READ | GENERIC_WRITE;
  HANDLE h =
      CreateFileW(crash_log_w().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, for_append ? OPEN_ALWAYS : OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return NO_LOG;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                     !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                     info.nNumberOfLinks <= 1;
  if (!plain || !owned_by_this_user(h)) {
    CloseHandle(h);
    return NO_LOG;
  }
  return reinterpret_cast<std::intptr_t>(h);
}

HANDLE handle_of(std::intptr_t log) { return reinterpret_cast<HANDLE>(log); }

void put_bytes(std::intptr_t log, const char* s, std::size_t n) {
  while (n > 0) {
    DWORD wrote = 0;
    if (!WriteFile(handle_of(log), s, static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) return;
    s += wrote;
    n -= wrote;
  }
}

void close_log(std::intptr_t log) { CloseHandle(handle_of(log)); }

long long log_size(std::intptr_t log) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handle_of(log), &size) ? size.QuadPart : -1;
}

// Up to `n` bytes at `offset`.
std::string read_at(std::intptr_t log, long long offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    const long long pos = offset + static_cast<long long>(got);
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD r = 0;
    if (!ReadFile(handle_of(log), out.data() + got, static_cast<DWORD>(n - got), &r, &at) || r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

// Empties the file and writes `text` as its whole content. Needs a handle
// opened for reading and writing (open_log(false)).
void replace_content(std::intptr_t log, const std::string& text) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle_of(log), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(log))) return;
  put_bytes(log, text.data(), text.size());
}

#else

// Without TEMP the log sits in /tmp, which every user can write: a symbolic
// link planted under its name is refused rather than followed, as is a file
// another user made (even one they let everybody write), a device or a pipe
// (O_NONBLOCK: opening a pipe must not wait for a reader), and a second name
// of some other file. The log (error texts, stacks) is readable by its owner
// only.
std::intptr_t open_log(bool for_append) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (for_append ? O_APPEND | O_CREAT : 0);
  const int fd = ::open(CRASH_LOG().c_str(), flags, 0600);
  if (fd < 0) return NO_LOG;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return NO_LOG;
  }
  if ((st.st_mode & 077) != 0) (void)!::fchmod(fd, 0600);
  return fd;
}

void put_bytes(std::intptr_t log, const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(static_cast<int>(log), s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void close_log(std::intptr_t log) { ::close(static_cast<int>(log)); }

long long log_size(std::intptr_t log) {
  struct stat st {};
  return ::fstat(static_cast<int>(log), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string read_at(std::intptr_t log, long long offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(static_cast<int>(log), out.data() + got, n - got,
                              static_cast<off_t>(offset + static_cast<long long>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

void replace_content(std::intptr_t log, const std::string& text) {
  // The handle appends, so after emptying the file the text lands at its start.
  if (::ftruncate(static_cast<int>(log), 0) != 0) return;
  put_bytes(log, text.data(), text.size());
}

#endif

void put(std::intptr_t log, const char* s) { put_bytes(log, s, std::strlen(s)); }

// The last `n` bytes from the first whole line in them (all of a shorter file).
std::string tail_of(std::intptr_t log, std::size_t n) {
  const long long size = log_size(log);
  if (size <= 0) return "";
  const long long from = size > static_cast<long long>(n) ? size - static_cast<long long>(n) : 0;
  std::string text = read_at(log, from, static_cast<std::size_t>(size - from));
  if (from > 0) {
    const std::size_t eol = text.find('\n');
    text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
  }
  return text;
}

// Trims an open log that has grown past the limit to its newest entries.
void bound_open_log(std::intptr_t log) {
  if (log_size(log) <= CRASH_LOG_LIMIT) return;
#ifdef _WIN32
  // The appending handle cannot shorten the file: a reading and writing one does.
  const std::intptr_t rw = open_log(false);
  if (rw == NO_LOG) return;
  replace_content(rw, std::string(CRASH_TRIMMED_LINE) + "\n" + tail_of(rw, CRASH_LOG_KEEP));
  close_log(rw);
#else
  replace_content(log, std::string(CRASH_TRIMMED_LINE) + "\n" + tail_of(log, CRASH_LOG_KEEP));
#endif
}

}  // namespace

std::string CRASH_LOG() {
#ifdef _WIN32
  return utf8_of(crash_log_w());
#else
  const char* temp = std::getenv("TEMP");
  std::string dir = temp && *temp ? temp : "/tmp";
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + CRASH_LOG_NAME;
#endif
}

void bound_crash_log() {
  const std::intptr_t log = open_log(true);
  if (log == NO_LOG) return;
  bound_open_log(log);
  close_log(log);
}

bool read_crash_log(std::string& text) {
#ifdef _WIN32
  // Read access alone: the reader must not need the right to change the file.
  HANDLE h =
      CreateFileW(crash_log_w().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                     !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                     info.nNumberOfLinks <= 1 && owned_by_this_user(h);
  const std::intptr_t log = plain ? reinterpret_cast<std::intptr_t>(h) : NO_LOG;
  if (log == NO_LOG) {
    CloseHandle(h);
    return false;
  }
#else
  const int fd = ::open(CRASH_LOG().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return false;
  }
  const std::intptr_t log = fd;
#endif
  try {
    text = tail_of(log, CRASH_TAIL_BYTES);
  } catch (...) {
    close_log(log);
    return false;
  }
  close_log(log);
  return true;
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
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out) {
    std::string s(out);
    std::free(out);
    return s;
  }
  return name;
}

#ifndef _WIN32
// "prog(_ZN6ombrix3fooEv+0x12) [0x...]" with the mangled name made readable.
std::string readable_frame(const char* line) {
  std::string s(line);
  const size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
}
#endif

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
  const std::intptr_t log = open_log(true);
  if (log == NO_LOG) return;
  put_bytes(log, text.data(), text.size());
  if (with_stacks) dump_all_stacks(log);
  try {
    bound_open_log(log);
  } catch (...) {
  }
  close_log(log);
}

}  // namespace

std::string current_error_report() {
  std::string kind = "unknown error", message;
  std::exception_ptr ep = std::current_exception();
  if (const std::type_info* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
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

void fault_for_test() {
  static int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

// ---- Stacks of every thread and the native fault handler (async-signal-safe) ----

#ifndef _WIN32
namespace {

int g_fault_fd = -1;
int g_dump_fd = -1;
std::atomic<int> g_dump_done{0};
std::atomic_flag g_dumping = ATOMIC_FLAG_INIT;
int stack_signal() { return SIGRTMIN + 6; }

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

void dump_all_stacks(std::intptr_t log) {
  const int fd = static_cast<int>(log);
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
  g_fault_fd = static_cast<int>(open_log(true));
  if (g_fault_fd < 0) return;
  bound_open_log(g_fault_fd);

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

#else  // _WIN32

namespace {

std::intptr_t g_fault_log = NO_LOG;

const char* exception_name(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "Access violation";
    case EXCEPTION_STACK_OVERFLOW: return "Stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "Illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "Privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "Integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "Integer overflow";
    case EXCEPTION_IN_PAGE_ERROR: return "In-page error";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "Misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "Array bounds exceeded";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "Floating-point fault";
    case 0xC0000374: return "Heap corruption";
    case 0xC0000409: return "Stack buffer overrun";
  }
  return "Unhandled exception";
}

// "  ombrix-agent.exe+0x1a2b3" for a code address, from the module holding it.
void put_frame(std::intptr_t log, DWORD64 pc) {
  char line[400];
  HMODULE module = nullptr;
  wchar_t wide[MAX_PATH];
  char name[MAX_PATH * 3] = "?";
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(pc), &module) &&
      module) {
    const DWORD n = GetModuleFileNameW(module, wide, MAX_PATH);
    DWORD start = n;
    while (start > 0 && wide[start - 1] != L'\\' && wide[start - 1] != L'/') --start;
    const int got = WideCharToMultiByte(CP_UTF8, 0, wide + start, static_cast<int>(n - start), name,
                                        sizeof name - 1, nullptr, nullptr);
    name[got > 0 ? got : 0] = 0;
    std::snprintf(line, sizeof line, "  %s+0x%llx\n", name,
                  static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(module)));
  } else {
    std::snprintf(line, sizeof line, "  0x%llx\n", static_cast<unsigned long long>(pc));
  }
  put(log, line);
}

// The faulting thread's stack, unwound from the fault's own register state
// with the unwind tables every x64 program carries (no debug library needed).
void put_stack(std::intptr_t log, const CONTEXT& at) {
  put(log, "Thread ");
  char id[24];
  std::snprintf(id, sizeof id, "%lu", GetCurrentThreadId());
  put(log, id);
  put(log, " (current thread):\n");
#if defined(_M_X64) || defined(__x86_64__)
  CONTEXT ctx = at;
  for (int i = 0; i < 64 && ctx.Rip != 0; ++i) {
    put_frame(log, ctx.Rip);
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &image_base, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      if (ctx.Rsp == 0 || IsBadReadPtr(reinterpret_cast<void*>(ctx.Rsp), 8)) break;
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    PVOID handler_data = nullptr;
    DWORD64 frame = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, ctx.Rip, fn, &ctx, &handler_data, &frame, nullptr);
  }
#else
  (void)at;
  put(log, "  (no stack recorded)\n");
#endif
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* ep) {
  const std::intptr_t log = g_fault_log;
  if (log != NO_LOG && ep && ep->ExceptionRecord) {
    char head[160];
    std::snprintf(head, sizeof head, "\nFatal fault: %s (0x%08lX)\n",
                  exception_name(ep->ExceptionRecord->ExceptionCode),
                  static_cast<unsigned long>(ep->ExceptionRecord->ExceptionCode));
    put(log, head);
    if (ep->ContextRecord) put_stack(log, *ep->ContextRecord);
    dump_all_stacks(log);
  }
  // The process ends here with the fault's code as its status, as Windows
  // would end it, without the error-reporting dialog on the bench.
  return EXCEPTION_EXECUTE_HANDLER;
}

void on_abort(int) {
  if (g_fault_log != NO_LOG) {
    put(g_fault_log, "\nFatal fault: Aborted (SIGABRT)\n");
    dump_all_stacks(g_fault_log);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

}  // namespace

void dump_all_stacks(std::intptr_t log) {
  put(log, "(the other threads' stacks are not recorded on this system)\n");
}

void _install_excepthook() {
  if (g_fault_log != NO_LOG) return;
  g_fault_log = open_log(true);
  if (g_fault_log == NO_LOG) return;
  bound_open_log(g_fault_log);
  // Room for the filter to run after a stack overflow.
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
  SetUnhandledExceptionFilter(on_unhandled);
  std::signal(SIGABRT, on_abort);
}

#endif

// ---- The previous-crash check ----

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

}  // namespace ombrix

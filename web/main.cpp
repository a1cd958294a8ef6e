#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agentlib/firewall.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/state.h"
#include "web/service.h"

#if defined(OMBRIX_WITH_QT) && defined(_WIN32)
// On Windows the window is linked into the program (Qt is static there).
extern "C" void ombrix_window_entry(ombrix::web::DesktopWindow* out);
#elif defined(OMBRIX_WITH_QT)
#include "web/window_module.h"
#endif

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <io.h>
// clang-format on

#include "agentlib/run_tool.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Started without a console there is no stdout/stderr; printing must never fail.
void ensure_std_streams() {
#ifdef _WIN32
  if (_fileno(stdout) < 0) std::freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) std::freopen("NUL", "w", stderr);
#else
  for (int fd : {1, 2}) {
    if (fcntl(fd, F_GETFD) == -1) {
      int nul = open("/dev/null", O_WRONLY);
      if (nul >= 0 && nul != fd) {
        dup2(nul, fd);
        close(nul);
      }
    }
  }
#endif
}

// The arguments after the program's name, as UTF-8. Windows hands main() the
// command line in the ANSI code page, where letters outside it (a path in
// Cyrillic on a Western system) arrive as '?': there it is read in UTF-16.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(ombrix::narrow(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

#ifdef _WIN32
// The program is a window program, so Windows gives it no console, and one
// it attached to would end it when closed. Started from a console, the
// answers that are all there is to a run (--help, --version, a refused
// command line) are written to that console; output already redirected to a
// file or pipe stays there.
bool g_no_std_output = false;
void write_to_parent_console() {
  if (!g_no_std_output || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::freopen("CONOUT$", "w", stdout);
  std::freopen("CONOUT$", "w", stderr);
}
#else
void write_to_parent_console() {}
#endif

bool test_fault_asked() {
#ifdef _WIN32
  return ombrix::env_utf8(ombrix::TEST_FAULT_ENV).has_value();
#else
  return std::getenv(ombrix::TEST_FAULT_ENV) != nullptr;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // DLLs that anything in the agent loads from now on come from System32,
  // never from the program's folder (often the operator's Downloads).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  g_no_std_output = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_UNKNOWN;
#endif
  ensure_std_streams();
  // Before anything else can fail: a fault from here on leaves its report.
  ombrix::_install_excepthook();
  if (test_fault_asked()) ombrix::fault_for_test();
  std::vector<std::string> args = arguments(argc, argv);
  // The agent started again through the elevation prompt to make one fix.
  if (int status = ombrix::run_elevated_fix(args); status >= 0) return status;
  auto cl = ombrix::web::parse_args(args);
  if (cl.help || cl.version) write_to_parent_console();
  if (cl.help) {
    std::fputs(ombrix::web::usage_text().c_str(), stdout);
    return 0;
  }
  if (cl.version) {
    std::printf("Ombrix Agent %s\n", ombrix::AGENT_VERSION);
    return 0;
  }
  if (cl.portal) {
    std::string why =
        cl.portal->empty() ? std::string("--portal needs a URL") : ombrix::check_portal_url(*cl.portal);
    if (!why.empty()) {
      write_to_parent_console();
      std::fprintf(stderr, "ombrix-agent: %s\n", why.c_str());
      return 2;
    }
    ombrix::set_base_url(*cl.portal);
  }
#if defined(OMBRIX_WITH_QT) && defined(_WIN32)
  ombrix::web::DesktopWindow window;
  ombrix_window_entry(&window);
  const int status = ombrix::web::serve(cl.port, cl.simulate, !cl.no_browser, &window);
  // Started by a double-click there is nowhere the printed line shows: a
  // second agent on a taken port would end without a word.
  if (g_no_std_output && !cl.no_browser)
    MessageBoxW(nullptr,
                ombrix::widen("The agent could not start: " + ombrix::web::start_failure() + ".").c_str(),
                L"Ombrix Agent", MB_OK | MB_ICONERROR);
  return status;
#elif defined(OMBRIX_WITH_QT)
  const ombrix::web::DesktopWindow window = ombrix::web::window_module_front_end();
  return ombrix::web::serve(cl.port, cl.simulate, !cl.no_browser, &window);
#else
  return ombrix::web::serve(cl.port, cl.simulate, !cl.no_browser);
#endif
}

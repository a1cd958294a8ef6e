#include "agent_ui_qt/run_qt.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "agent_ui_qt/app.h"
#include "core/crash_log.h"
#include "agent_ui_qt/driver.h"
#include "agent_ui_qt/icons.h"
#include "agent_ui_qt/win.h"
#include "core/state.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#endif

namespace ombrix::ui {

namespace {

char g_program[] = "ombrix-agent";

#ifndef _WIN32
// The first line Qt wrote when its platform failed, from `text`.
std::string first_line(const std::string& text) {
  size_t start = text.find_first_not_of("\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}
#endif

// The window paints with the raster engine only. On X the platform plugin
// would still load the system's OpenGL stack at start (Mesa: about 55 MB
// resident and 180 ms under Xvfb) for nothing; an operator's own setting wins.
void skip_unused_opengl() {
#ifndef _WIN32
  setenv("QT_XCB_GL_INTEGRATION", "none", 0);
#endif
}

}  // namespace

std::string window_unavailable_reason() {
  skip_unused_opengl();
#ifdef _WIN32
  return "";
#else
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const bool named = platform && *platform;
  if (!named && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  // A platform that cannot start aborts the process, so it is started once
  // in a child that only opens and closes the application object. Forked
  // before Qt is loaded here, and the child leaves with _exit.
  int err[2];
  if (pipe(err) != 0) return "";
  // The service ignores SIGCHLD for its browser children; the probe's status
  // is needed here.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, &old);
  pid_t pid = fork();
  if (pid < 0) {
    sigaction(SIGCHLD, &old, nullptr);
    close(err[0]);
    close(err[1]);
    return "";
  }
  if (pid == 0) {
    close(err[0]);
    dup2(err[1], 2);
    int argc = 1;
    char* argv[] = {g_program, nullptr};
    { QGuiApplication probe(argc, argv); }
    _exit(0);
  }
  close(err[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out.size() < 8192) out.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGCHLD, &old, nullptr);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  std::string why = first_line(out);
  return why.empty() ? "the window toolkit could not start" : why;
#endif
}

int run_qt(const Driver& driver, bool simulate) {
  _install_excepthook();
  skip_unused_opengl();
  {
    std::lock_guard<std::mutex> g(STATE_LOCK);
    STATE.simulate = simulate;
  }
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  // Only the program's name: the agent's own flags are not the toolkit's.
  static int argc = 1;
  static char* argv[] = {g_program, nullptr};
  // Neither the application nor the window is destroyed: the caller ends the
  // process with the exit code, and workers that are still running keep
  // their objects until then.
  auto* app = new App(argc, argv);
#ifdef _WIN32
  // The style sheet is drawn over Fusion, as on the Linux desktops the window
  // was made on; Windows' own style would put its native scroll bars and
  // frames under it.
  QApplication::setStyle("Fusion");
#endif
  draw_icons();
  auto* win = new Win(driver);
  win->show();
  return app->exec();
}

}  // namespace ombrix::ui

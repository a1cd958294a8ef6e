#include "agent_ui_qt/app.h"

#include "core/crash_log.h"
#include "agent_ui_qt/style.h"

// The window's built-in images (the drop-down's arrow). Named from outside any
// namespace, as Qt's macro needs; it also keeps the resources linked in where
// the window is a static library.
static void init_window_resources() { Q_INIT_RESOURCE(window); }

namespace ombrix::ui {

App::App(int& argc, char** argv) : QApplication(argc, argv) {
  init_window_resources();
  setQuitOnLastWindowClosed(true);
  setStyleSheet(qss());
}

bool App::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    log_window_error();
    return false;
  }
}

}  // namespace ombrix::ui

#include "agent_ui_qt/app.h"

#include "core/crash_log.h"
#include "agent_ui_qt/style.h"

namespace ombrix::ui {

App::App(int& argc, char** argv) : QApplication(argc, argv) {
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

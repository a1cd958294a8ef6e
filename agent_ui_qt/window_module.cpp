// The window as the module the agent loads when a window is to be shown
// (web/window_module.h). Everything it uses from the agent comes from the
// program that loads it. The Windows program has it linked in and calls the
// entry itself.
#include "agent_ui_qt/driver.h"
#include "agent_ui_qt/run_qt.h"
#include "web/window_module.h"

#ifdef _WIN32
#define OMBRIX_ENTRY extern "C"
#else
#define OMBRIX_ENTRY extern "C" __attribute__((visibility("default")))
#endif

OMBRIX_ENTRY void ombrix_window_entry(ombrix::web::DesktopWindow* out) {
  out->unavailable_reason = [] { return ombrix::ui::window_unavailable_reason(); };
  out->run = [](bool simulate) { return ombrix::ui::run_qt(ombrix::ui::real_driver(), simulate); };
}

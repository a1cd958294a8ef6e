#pragma once
// The desktop window as a module loaded at run time. The agent maps the
// window's libraries (Qt, and through it ICU and GLib) only when a window is
// to be shown: a headless agent, or one serving its page, never loads them.
#include <string>

#include "web/service.h"

namespace ombrix::web {

// The module's one exported function: fills in the window's front-end.
inline constexpr const char* WINDOW_ENTRY = "ombrix_window_entry";
using WindowEntry = void (*)(DesktopWindow* out);
// The module's file name, looked for beside the program.
std::string window_module_name();

// The window as the service's front-end. Nothing is loaded until the service
// asks whether the window can start; when it cannot (no display, the module or
// the toolkit missing) the answer says why, and the service serves the page.
DesktopWindow window_module_front_end();

}  // namespace ombrix::web

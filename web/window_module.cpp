#include "web/window_module.h"

#include <cstdlib>
#include <memory>

#ifndef _WIN32
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace ombrix::web {

std::string window_module_name() {
#ifdef _WIN32
  return "ombrix-window.dll";
#else
  return "ombrix-window.so";
#endif
}

namespace {

#ifndef _WIN32
std::string program_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Loads the module from the program's folder (as built, or installed beside
// the program) or the library folder beside it. "" and `out` filled when it
// loaded; else why not.
std::string load(DesktopWindow& out) {
  const std::string dir = program_folder();
  std::string why;
  for (const std::string& path :
       {dir + "/" + window_module_name(), dir + "/../lib/ombrix-agent/" + window_module_name()}) {
    if (access(path.c_str(), F_OK) != 0) continue;
    // RTLD_NOW: a module that does not fit this program fails here, while
    // the page can still be served, and not at the first click.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      why = std::string("the window module cannot be loaded: ") + (e ? e : "unknown error");
      continue;
    }
    auto entry = reinterpret_cast<WindowEntry>(dlsym(lib, WINDOW_ENTRY));
    if (!entry) {
      why = "the window module has no entry";
      continue;
    }
    // The module stays loaded for the life of the process.
    entry(&out);
    return "";
  }
  return why.empty() ? "the window module " + window_module_name() + " is not installed beside the program"
                     : why;
}
#endif

}  // namespace

DesktopWindow window_module_front_end() {
  auto loaded = std::make_shared<DesktopWindow>();
  DesktopWindow front;
  front.unavailable_reason = [loaded]() -> std::string {
#ifdef _WIN32
    return "the desktop window is not part of this build";
#else
    // Without a display nothing is loaded: the toolkit would only say so.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!(platform && *platform) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
      return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    if (!loaded->run) {
      if (std::string why = load(*loaded); !why.empty()) return why;
    }
    return loaded->unavailable_reason ? loaded->unavailable_reason() : std::string();
#endif
  };
  front.run = [loaded](bool simulate) { return loaded->run ? loaded->run(simulate) : 1; };
  return front;
}

}  // namespace ombrix::web

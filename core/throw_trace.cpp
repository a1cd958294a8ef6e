// Records the thrower's stack by standing in front of the C++ runtime's
// __cxa_throw. The program's own definition is found first by the dynamic
// linker, so every throw (ours, the library's, nlohmann's) passes here first;
// the real one is looked up once and called with the same arguments. Kept in
// a file of its own: <cxxabi.h> declares the same name differently.
#include "core/throw_trace.h"

#if defined(__GLIBC__) && !defined(_WIN32)
#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace {
thread_local void* t_frames[ombrix::THROW_FRAMES];
thread_local int t_count = 0;
using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
}  // namespace

extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* type, void (*destroy)(void*)) {
  static ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  t_count = backtrace(t_frames, ombrix::THROW_FRAMES);
  real(obj, type, destroy);
  __builtin_unreachable();
}

namespace ombrix {
void* const* last_throw_frames(int& count) {
  count = t_count;
  return t_frames;
}
}  // namespace ombrix

#else

namespace ombrix {
void* const* last_throw_frames(int& count) {
  count = 0;
  return nullptr;
}
}  // namespace ombrix

#endif

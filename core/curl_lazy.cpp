#include "core/curl_lazy.h"

#include <mutex>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace ombrix::lazycurl {

namespace {

struct Loaded {
  Api api{};
  bool ok = false;
  std::string error;
};

#ifdef _WIN32
// Windows builds link libcurl directly; there is no dependency chain to spare.
Loaded load() {
  Loaded l;
  l.api = Api{&curl_global_init,  &curl_easy_init,    &curl_easy_setopt,  &curl_easy_perform,
              &curl_easy_getinfo, &curl_easy_reset,   &curl_easy_cleanup, &curl_easy_strerror,
              &curl_share_init,   &curl_share_setopt, &curl_slist_append, &curl_slist_free_all};
  l.ok = true;
  return l;
}
#else
template <typename F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
  void* p = dlsym(lib, name);
  if (!p) {
    error = std::string("libcurl lacks ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(p);
  return true;
}

Loaded load() {
  Loaded l;
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    l.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
    return l;
  }
  Api& a = l.api;
  l.ok = bind(lib, "curl_global_init", a.global_init, l.error) &&
         bind(lib, "curl_easy_init", a.easy_init, l.error) &&
         bind(lib, "curl_easy_setopt", a.easy_setopt, l.error) &&
         bind(lib, "curl_easy_perform", a.easy_perform, l.error) &&
         bind(lib, "curl_easy_getinfo", a.easy_getinfo, l.error) &&
         bind(lib, "curl_easy_reset", a.easy_reset, l.error) &&
         bind(lib, "curl_easy_cleanup", a.easy_cleanup, l.error) &&
         bind(lib, "curl_easy_strerror", a.easy_strerror, l.error) &&
         bind(lib, "curl_share_init", a.share_init, l.error) &&
         bind(lib, "curl_share_setopt", a.share_setopt, l.error) &&
         bind(lib, "curl_slist_append", a.slist_append, l.error) &&
         bind(lib, "curl_slist_free_all", a.slist_free_all, l.error);
  // The library stays loaded for the life of the process.
  return l;
}
#endif

const Loaded& loaded() {
  static const Loaded& l = *new Loaded(load());
  return l;
}

}  // namespace

const Api* api() { return loaded().ok ? &loaded().api : nullptr; }
std::string load_error() { return loaded().error; }

}  // namespace ombrix::lazycurl

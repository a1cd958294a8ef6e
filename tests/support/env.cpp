#include "support/env.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#ifdef _WIN32
#include <random>

#include "agentlib/run_tool.h"  // widen
#endif

namespace testsupport {

namespace {

const std::filesystem::path& base_temp() {
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  return base;
}

}  // namespace

#ifdef _WIN32

// The C runtime's copy of the environment is what getenv reads; _wputenv_s
// also hands the change to the system's copy, which child processes inherit.
void set_env(const std::string& name, const std::string& value) {
  if (value.empty()) throw std::runtime_error("set_env: Windows cannot hold an empty value for " + name);
  if (_wputenv_s(ombrix::widen(name).c_str(), ombrix::widen(value).c_str()) != 0)
    throw std::runtime_error("set_env failed for " + name);
}

// An empty value is how Windows removes a variable.
void unset_env(const std::string& name) { _wputenv_s(ombrix::widen(name).c_str(), L""); }

std::string make_temp_dir(const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = base_temp() / (prefix + std::to_string(rd()));
    std::error_code ec;
    // Made here, or already someone else's: the name is taken only when new.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
    if (ec) throw std::runtime_error("cannot make a folder in " + base_temp().string() + ": " + ec.message());
  }
  throw std::runtime_error("no free folder name for " + prefix);
}

#else

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw std::runtime_error("set_env failed for " + name);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::string make_temp_dir(const std::string& prefix) {
  std::string tmpl = (base_temp() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return tmpl;
}

#endif

}  // namespace testsupport

#pragma once
// The process's environment and scratch folders, the same calls on Linux and
// on Windows, for tests that point the code under test at a folder of their
// own (TEMP for the crash log, SSL_CERT_FILE for the portal client).
#include <string>

namespace testsupport {

// Sets or removes a variable of this process's environment, where both the C
// runtime's getenv and the system's own lookups see it. Names and values are
// UTF-8.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// A new, empty folder named `prefix` plus a unique suffix in the system's
// temporary folder as it was when first asked (a test that points TEMP at
// a folder it later removes does not move where the next one is made).
// Throws std::runtime_error when it cannot be made.
std::string make_temp_dir(const std::string& prefix);

}  // namespace testsupport

#pragma once
// Time in tests: how long something took, and waiting for a condition that
// another thread or process brings about, instead of sleeping a fixed time
// that is either too short on a loaded machine or wastes time on an idle one.
#include <chrono>
#include <thread>

namespace testsupport {

// Seconds on the steady clock, for deadlines kept as plain numbers.
inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Checks `pred` every `step_ms` until it holds (true) or `seconds` have passed
// (false).
template <class Pred>
bool wait_until(Pred&& pred, double seconds, int step_ms = 20) {
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    if (pred()) return true;
    if (seconds_since(t0) >= seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

}  // namespace testsupport

// The tests' one way to wait for an event: poll with a deadline, never a
// bare sleep. Deadlines stretch by SHAREGAUGE_TEST_TIME_SCALE from the
// environment, which the sanitizer presets raise because they run everything
// many times slower.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

// How many times longer the tests wait, read once at run time; 1 by default.
inline int TestTimeScale() {
  static const int scale = [] {
    const char* value = std::getenv("SHAREGAUGE_TEST_TIME_SCALE");
    const int parsed = value != nullptr ? std::atoi(value) : 1;
    return parsed > 0 ? parsed : 1;
  }();
  return scale;
}

// Polls `done` every `interval` until it holds or `timeout` (scaled) passes;
// true if it held.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout * TestTimeScale();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

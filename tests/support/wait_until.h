// The tests' one way to wait for an event: poll with a deadline, never a
// bare sleep. Deadlines stretch by SHAREGAUGE_TEST_TIME_SCALE, which the
// sanitizer builds raise because they run everything many times slower.
#pragma once

#include <chrono>
#include <thread>

#ifndef SHAREGAUGE_TEST_TIME_SCALE
#  define SHAREGAUGE_TEST_TIME_SCALE 1
#endif

inline constexpr int TestTimeScale = SHAREGAUGE_TEST_TIME_SCALE;

// Polls `done` every `interval` until it holds or `timeout` (scaled) passes;
// true if it held.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout * TestTimeScale;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

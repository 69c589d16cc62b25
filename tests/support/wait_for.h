#pragma once
// Polls until a condition holds or the time is up; returns the condition's
// last value. For waiting on threads, feeders and rows, never for timing.

#include <chrono>
#include <thread>

namespace trel::testing {

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace trel::testing

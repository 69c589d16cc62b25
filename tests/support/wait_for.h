#pragma once
// Polls until a condition holds or the time is up; returns the condition's
// last value. For waiting on threads, feeders and rows, never for timing.
//
// Limits are stretched by TimeScale(): sanitizer runs set TREL_TEST_TIME_SCALE
// (scripts/test.sh) because instrumented code runs several times slower.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace trel::testing {

// TREL_TEST_TIME_SCALE as a whole factor of 1 or more (1 when unset or bad).
inline int TimeScale() {
  static const int scale = [] {
    const char* text = std::getenv("TREL_TEST_TIME_SCALE");
    const int value = text ? std::atoi(text) : 1;
    return value >= 1 ? value : 1;
  }();
  return scale;
}

// A waiting limit stretched by TimeScale().
template <typename Rep, typename Period>
auto Scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * TimeScale();
}

// Polls until `done` holds or the clock passes `until`.
template <typename F>
bool WaitUntil(F done, std::chrono::steady_clock::time_point until,
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  return WaitUntil(done, std::chrono::steady_clock::now() + Scaled(limit), every);
}

// One deadline for all the waits of a long test: `limit` stretched by
// TimeScale() but never past `cap`, so that a test that stalls fails with its
// own message before CTest's time limit for a test kills it without one.
inline std::chrono::steady_clock::time_point DeadlineIn(std::chrono::seconds limit, std::chrono::seconds cap) {
  return std::chrono::steady_clock::now() + std::min<std::chrono::seconds>(Scaled(limit), cap);
}

}  // namespace trel::testing

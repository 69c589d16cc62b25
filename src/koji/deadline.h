#pragma once
// A point in time after which an exchange with the build system gives up.

#include <chrono>

#include "core/error.h"

namespace trel {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Passes `length` from now.
  explicit Deadline(Clock::duration length) : at_(Clock::now() + length) {}

  Clock::time_point at() const { return at_; }
  bool Passed() const { return Clock::now() >= at_; }

  // The error of every step that finds the deadline passed.
  static Error Exceeded() { return Error("context deadline exceeded"); }

 private:
  Clock::time_point at_;
};

}  // namespace trel

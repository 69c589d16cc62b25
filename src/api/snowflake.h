#pragma once
// Unique upload ids of the snowflake kind: from the most significant bit
// down, 41 bits of milliseconds since the epoch 1288834974657 (Unix ms), 10
// bits of node number and 12 bits of sequence within the millisecond.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/error.h"

namespace trel {

class Snowflake {
 public:
  static constexpr int64_t kEpochMs = 1288834974657;
  static constexpr int kNodeBits = 10;
  static constexpr int kStepBits = 12;
  static constexpr int64_t kNodeMax = (int64_t{1} << kNodeBits) - 1;
  static constexpr int64_t kStepMask = (int64_t{1} << kStepBits) - 1;
  static constexpr int kTimeShift = kNodeBits + kStepBits;
  static constexpr int kNodeShift = kStepBits;

  // Milliseconds since the id epoch, read on every draw.
  using Clock = std::function<int64_t()>;

  // Fails for a node number outside 0..1023 or a wall clock before the epoch.
  // Elapsed time is measured afterwards on the monotonic clock, from the
  // wall-clock distance to the epoch at the moment of making.
  static Result<Snowflake> Make(int64_t node);
  // The same with a clock of the caller's (tests drive time by hand, so what
  // they check does not depend on how fast the machine draws ids).
  static Result<Snowflake> Make(int64_t node, Clock clock);

  Snowflake(Snowflake&&) noexcept;
  Snowflake& operator=(Snowflake&&) = delete;

  // The next id; waits for the next millisecond when 4096 ids have been
  // drawn in this one. Safe to call from any thread.
  int64_t Next();

  static int64_t TimeOf(int64_t id) { return id >> kTimeShift; }
  static int64_t NodeOf(int64_t id) { return (id >> kNodeShift) & kNodeMax; }
  static int64_t StepOf(int64_t id) { return id & kStepMask; }

 private:
  Snowflake(int64_t node, Clock clock);

  std::mutex mutex_;
  const int64_t node_;
  Clock clock_;
  int64_t time_ = 0;
  int64_t step_ = 0;
};

// The generator for `node`; if it cannot be made, logs "Snowflake init
// failed: <reason>" and ends the process with exit status 1.
Snowflake MakeSnowflakeOrExit(int64_t node);

// Makes the service's id generator for `node` (a setting: unique among the
// instances that share a database; 1 when never called). Call once at start,
// before the first id; a node outside 0..1023 logs "Snowflake init failed:
// <reason>" and ends the process.
void InitIdGenerator(int64_t node);

// The next id of the service's generator, shared by all callers (made on
// first use for node 1 when InitIdGenerator was not called).
int64_t GenID();

}  // namespace trel

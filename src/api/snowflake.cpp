/*
 * Draws 64-bit ids by packing elapsed milliseconds, a node number and a counter within the
 * millisecond into one integer. Make checks the node and fixes the clock, Next advances the state
 * under the mutex, and GenID draws from one process-wide generator. That generator is built once,
 * so InitIdGenerator must run before the first GenID for its node to count.
 */
#include "api/snowflake.h"

#include <atomic>

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/exit_process.h"
#include "core/logger.h"

namespace trel {

namespace {
Status CheckNode(int64_t node) {
  if (node < 0 || node > Snowflake::kNodeMax) {
    return Fail(fmt::format("Node number must be between 0 and {}", Snowflake::kNodeMax));
  }
  return Ok();
}
}  // namespace

Result<Snowflake> Snowflake::Make(int64_t node) {
  if (Status ok = CheckNode(node); !ok) return Fail(ok.error());
  const auto wall_now = std::chrono::system_clock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  const auto since_unix = wall_now.time_since_epoch();
  const auto epoch_offset = std::chrono::milliseconds(kEpochMs);
  if (since_unix < epoch_offset) {
    return Fail(fmt::format("system clock is before the id epoch ({} ms after the Unix epoch)", kEpochMs));
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_unix - epoch_offset);
  // Later jumps of the wall clock do not move this point, so setting the system time back cannot
  // repeat milliseconds already used by this generator.
  const std::chrono::steady_clock::time_point epoch = steady_now - since_epoch;  // the epoch on the monotonic clock
  return Snowflake(node, [epoch] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch).count();
  });
}

Result<Snowflake> Snowflake::Make(int64_t node, Clock clock) {
  if (Status ok = CheckNode(node); !ok) return Fail(ok.error());
  return Snowflake(node, std::move(clock));
}

Snowflake::Snowflake(int64_t node, Clock clock) : node_(node), clock_(std::move(clock)) {}

// A mutex cannot be moved, so the new object gets its own. The source is read without its lock; no
// other thread may be drawing from it.
Snowflake::Snowflake(Snowflake&& other) noexcept
    : node_(other.node_), clock_(std::move(other.clock_)), time_(other.time_), step_(other.step_) {}

int64_t Snowflake::Next() {
  std::lock_guard lock(mutex_);
  int64_t now = clock_();
  if (now == time_) {
    // The mask turns 4095 + 1 into 0, meaning this millisecond is used up. The loop below then
    // spins until the clock passes time_; otherwise step 0 would be handed out twice.
    step_ = (step_ + 1) & kStepMask;
    if (step_ == 0) {
      while (now <= time_) now = clock_();
    }
  } else {
    step_ = 0;
  }
  time_ = now;
  // With now 5, node 1 and step 2 this is 20971520 + 4096 + 2 = 20975618.
  return (now << kTimeShift) | (node_ << kNodeShift) | step_;
}

Snowflake MakeSnowflakeOrExit(int64_t node) {
  Result<Snowflake> made = Snowflake::Make(node);
  if (!made) {
    TLOG_ERROR("Snowflake init failed: {}", made.error());
    ExitProcess(1);
  }
  return std::move(*made);
}

namespace {
std::atomic<int64_t> g_node{1};

Snowflake& SharedGenerator() {
  static Snowflake generator = MakeSnowflakeOrExit(g_node.load());
  return generator;
}
}  // namespace

void InitIdGenerator(int64_t node) {
  g_node.store(node);
  (void)SharedGenerator();
}

int64_t GenID() { return SharedGenerator().Next(); }

}  // namespace trel

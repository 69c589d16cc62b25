#include "api/snowflake.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/exit_process.h"
#include "core/logger.h"

namespace trel {

Result<Snowflake> Snowflake::Make(int64_t node) {
  if (node < 0 || node > kNodeMax) {
    return Fail(fmt::format("Node number must be between 0 and {}", kNodeMax));
  }
  const auto wall_now = std::chrono::system_clock::now();
  const auto steady_now = std::chrono::steady_clock::now();
  const auto since_unix = wall_now.time_since_epoch();
  const auto epoch_offset = std::chrono::milliseconds(kEpochMs);
  if (since_unix < epoch_offset) {
    return Fail(fmt::format("system clock is before the id epoch ({} ms after the Unix epoch)", kEpochMs));
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_unix - epoch_offset);
  return Snowflake(node, steady_now - since_epoch);
}

Snowflake::Snowflake(int64_t node, std::chrono::steady_clock::time_point epoch) : node_(node), epoch_(epoch) {}

Snowflake::Snowflake(Snowflake&& other) noexcept
    : node_(other.node_), epoch_(other.epoch_), time_(other.time_), step_(other.step_) {}

int64_t Snowflake::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_).count();
}

int64_t Snowflake::Next() {
  std::lock_guard lock(mutex_);
  int64_t now = ElapsedMs();
  if (now == time_) {
    step_ = (step_ + 1) & kStepMask;
    if (step_ == 0) {
      while (now <= time_) now = ElapsedMs();
    }
  } else {
    step_ = 0;
  }
  time_ = now;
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
Snowflake& SharedGenerator() {
  static Snowflake generator = MakeSnowflakeOrExit(1);
  return generator;
}
}  // namespace

int64_t GenID() { return SharedGenerator().Next(); }

}  // namespace trel

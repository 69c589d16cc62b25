#pragma once
// The log file writer: one file per start, renamed with the UTC rotation time
// when the next line would make it larger than the size limit; old rotated
// files of this run pruned by count and age beside the writing thread.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <array>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace trel {

struct RotationOptions {
  std::string path;           // ./logs/hook/<start>.log
  int64_t max_size_mb = 0;    // 0 means 100
  int64_t max_backups = 0;    // 0 keeps all
  int64_t max_age_days = 0;   // 0 means no age limit
};

// Lines are formatted outside the file lock (by one of several formatters,
// chosen by thread), so threads contend only for the write itself; each line
// is one write(2) on a file opened for appending.
class RotatingFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit RotatingFileSink(RotationOptions options);
  ~RotatingFileSink() override;

  // The name a file rotated at `when` gets: <base>-<UTC 2006-01-02T15-04-05.000>.log
  static std::string RotatedName(const std::string& path, std::chrono::system_clock::time_point when);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;
  void set_pattern_(const std::string& pattern) override;

 private:
  bool OpenIfNeeded();
  void Rotate();
  void PruneLoop();
  void Prune();

  struct Stripe {
    std::mutex mutex;
    std::unique_ptr<spdlog::formatter> formatter;
  };
  static constexpr size_t kStripes = 16;

  RotationOptions options_;
  uint64_t max_bytes_;
  std::array<Stripe, kStripes> stripes_;
  std::mutex file_mutex_;  // guards fd_ and size_
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex prune_mutex_;
  std::condition_variable prune_cv_;
  bool prune_requested_ = false;
  bool stopping_ = false;
  std::thread pruner_;
};

}  // namespace trel

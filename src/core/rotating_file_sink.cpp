/*
 * Writes log lines to one file, renames it when the next line would pass the size limit, and
 * deletes old renamed files on a separate thread. A line is formatted under a stripe's mutex, then
 * written under file_mutex_, which also covers opening and rotating. After renaming, Rotate sets
 * prune_requested_ and wakes PruneLoop, which scans the directory with neither lock held.
 * RotatedName and ParseRotatedTime must agree on the stamp, because pruning judges age by the name
 * alone.
 */
#include "core/rotating_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

namespace trel {
namespace fs = std::filesystem;
namespace {

constexpr const char* kRotatedTimeLayout = "%Y-%m-%dT%H-%M-%S";

// Only the last extension is split off: "logs/a.b.log" gives "logs/a.b" and ".log". Without one,
// the whole path is the base and the extension is empty.
std::pair<std::string, std::string> SplitExtension(const std::string& path) {
  const fs::path p(path);
  const std::string ext = p.extension().string();
  return {path.substr(0, path.size() - ext.size()), ext};
}

// Parses the UTC time out of a rotated file's name; false when it is not one.
bool ParseRotatedTime(const std::string& stamp, std::chrono::system_clock::time_point& out) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

// A size limit of zero or less becomes 100 MB, or 104857600 bytes. The pruner thread starts before
// this body runs, so pruner_ must stay the last member declared, after the mutex and flags it
// uses.
RotatingFileSink::RotatingFileSink(RotationOptions options)
    : options_(std::move(options)),
      max_bytes_(static_cast<uint64_t>(options_.max_size_mb > 0 ? options_.max_size_mb : 100) * 1024 * 1024),
      pruner_([this] { PruneLoop(); }) {
  for (Stripe& stripe : stripes_) stripe.formatter = formatter_->clone();
}

RotatingFileSink::~RotatingFileSink() {
  {
    // Setting the flag under the mutex keeps the pruner from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(prune_mutex_);
    stopping_ = true;
  }
  prune_cv_.notify_all();
  pruner_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Each stripe gets its own clone, which is then used only under that stripe's mutex.
void RotatingFileSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  for (Stripe& stripe : stripes_) {
    std::lock_guard lock(stripe.mutex);
    stripe.formatter = formatter->clone();
  }
  formatter_ = std::move(formatter);
}

void RotatingFileSink::set_pattern_(const std::string& pattern) {
  set_formatter_(std::make_unique<spdlog::pattern_formatter>(pattern));
}

std::string RotatingFileSink::RotatedName(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto [base, ext] = SplitExtension(path);
  // strftime has no milliseconds, so they are added here: 7 ms past the second turns "a.log" into
  // "a-<stamp>.007.log".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, kRotatedTimeLayout, &utc);
  return fmt::format("{}-{}.{:03d}{}", base, stamp, ms, ext);
}

// Call with file_mutex_ held. An existing file is appended to, and its current length counts
// towards the limit.
bool RotatingFileSink::OpenIfNeeded() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::create_directories(fs::path(options_.path).parent_path(), ec);
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  {
    Stripe& stripe = stripes_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kStripes];
    std::lock_guard lock(stripe.mutex);
    stripe.formatter->format(msg, line);
  }
  std::lock_guard lock(file_mutex_);
  // Such a line would not fit even in an empty file, so it is dropped before any rotation.
  if (line.size() > max_bytes_) {
    std::cerr << fmt::format("write error: write length {} exceeds maximum file size {}\n", line.size(), max_bytes_);
    return;
  }
  if (!OpenIfNeeded()) {
    std::cerr << fmt::format("write error: open {}: {}\n", options_.path, std::strerror(errno));
    return;
  }
  // Filling the limit exactly is allowed: with 104857600, a file of 104857500 bytes takes a
  // 100-byte line, while 101 bytes rotate it first.
  if (size_ + line.size() > max_bytes_) {
    Rotate();
    if (!OpenIfNeeded()) {
      std::cerr << fmt::format("write error: open {}: {}\n", options_.path, std::strerror(errno));
      return;
    }
  }
  const ssize_t written = ::write(fd_, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size())) {
    std::cerr << fmt::format("write error: {}\n", written < 0 ? std::strerror(errno) : "short write");
  }
  if (written > 0) size_ += static_cast<uint64_t>(written);
}

void RotatingFileSink::flush_() {}  // every line is written through at once

void RotatingFileSink::Rotate() {
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  std::error_code ec;
  // With fd_ reset, the next OpenIfNeeded creates a fresh file; if the rename fails, it reopens
  // the old one and appends.
  fs::rename(options_.path, RotatedName(options_.path, std::chrono::system_clock::now()), ec);
  if (ec) std::cerr << fmt::format("write error: rotate {}: {}\n", options_.path, ec.message());
  {
    std::lock_guard lock(prune_mutex_);
    prune_requested_ = true;
  }
  prune_cv_.notify_one();
}

void RotatingFileSink::PruneLoop() {
  std::unique_lock lock(prune_mutex_);
  while (true) {
    prune_cv_.wait(lock, [this] { return prune_requested_ || stopping_; });
    if (prune_requested_) {
      // Cleared before unlocking, so a rotation during Prune sets it again and brings another
      // pass.
      prune_requested_ = false;
      lock.unlock();
      Prune();
      lock.lock();
      continue;
    }
    if (stopping_) return;
  }
}

void RotatingFileSink::Prune() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  const auto [base, ext] = SplitExtension(options_.path);
  const fs::path dir = fs::path(options_.path).parent_path();
  const std::string prefix = fs::path(base).filename().string() + "-";
  struct Backup {
    fs::path path;
    std::chrono::system_clock::time_point when;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test keeps prefix and extension from overlapping. The live file "a.log" lacks the
    // "a-" prefix and is passed over.
    if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    Backup b{entry.path(), {}};
    if (ParseRotatedTime(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()), b.when)) {
      backups.push_back(b);
    }
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * options_.max_age_days;
  for (size_t i = 0; i < backups.size(); ++i) {
    // The newest come first, so with max_backups 6 the indexes 0 to 5 stay within the count.
    // Either limit alone is enough to delete.
    const bool too_many = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    const bool too_old = options_.max_age_days > 0 && backups[i].when < cutoff;
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

}  // namespace trel

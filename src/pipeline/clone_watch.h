#pragma once
// Every clone ends. libgit2 1.5 has no time limits of its own, so each clone
// attempt runs under a CloneWatch: the sockets libgit2 opens for it (through
// the socket stream registered here, which HTTP, HTTPS and SSH all use) are
// known to the watch, and a small thread of the watch's own shuts them down
// when the clone passes its overall limit or receives less than the low-speed
// limit over its window. The clone then fails as a failed clone does, with
// the watch's reason as its error; its thread and its target claim are free.
//
//   CloneWatch watch(limits);          // on the clone's thread
//   int rc = git_clone(...);           // sockets opened here are watched
//   if (watch.reason()) ...            // stopped by the watch: say why

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace trel {

struct CloneLimits {
  std::chrono::milliseconds total{std::chrono::minutes(30)};
  int64_t low_speed_bytes_per_second = 1024;  // 0: no low-speed limit
  std::chrono::milliseconds low_speed_time{std::chrono::seconds(60)};
};

class CloneWatch {
 public:
  explicit CloneWatch(const CloneLimits& limits);
  ~CloneWatch();
  CloneWatch(const CloneWatch&) = delete;
  CloneWatch& operator=(const CloneWatch&) = delete;

  // The watch of the clone running on this thread, if any.
  static CloneWatch* Current();

  void AddSocket(int fd);
  void RemoveSocket(int fd);
  // Bytes received on a watched socket.
  void Received(size_t bytes);
  // The transfer's own count of bytes received (SSH reads its socket itself).
  void TransferProgress(size_t total_bytes);

  bool stopped() const;
  // Why the watch stopped the clone.
  std::optional<std::string> reason() const;

 private:
  void Watch();
  void StopLocked(std::string why);

  const CloneLimits limits_;
  const std::chrono::steady_clock::time_point start_;
  CloneWatch* const outer_;  // the thread's watch before this one

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::set<int> sockets_;
  uint64_t stream_bytes_ = 0;
  uint64_t progress_bytes_ = 0;
  std::chrono::steady_clock::time_point window_start_;
  uint64_t window_bytes_ = 0;
  std::optional<std::string> reason_;
  std::thread thread_;  // last: starts once the rest is set
};

// Registers the watched socket stream with libgit2 (after git_libgit2_init;
// once per process).
void RegisterWatchedSocketStream();

}  // namespace trel

/*
 * Measures a directory tree against the unpack caps, once or repeatedly while another program is
 * still writing it. The walk goes depth first through open directory descriptors, so entries are
 * reached relative to their parent and not by full path. The callback and the watch object share
 * one state, in which the first crossed cap stays. That state has no lock, so the callback and
 * Crossed() must not run at the same time.
 */
#include "pipeline/unpack_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace trel {
namespace {

// Open directories of one walk, closed however it ends.
class WalkDirStack {
 public:
  ~WalkDirStack() {
    for (DIR* d : dirs_) closedir(d);
  }
  bool Push(int fd) {
    // On success the stream owns fd and closedir releases it; on failure fd is still ours to
    // close.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
      return false;
    }
    dirs_.push_back(d);
    return true;
  }
  void Pop() {
    closedir(dirs_.back());
    dirs_.pop_back();
  }
  bool empty() const { return dirs_.empty(); }
  size_t size() const { return dirs_.size(); }
  DIR* top() const { return dirs_.back(); }

 private:
  std::vector<DIR*> dirs_;
};

// Bytes an entry holds on disk or claims to hold, whichever is more (a sparse
// file is read whole by a check).
int64_t WalkedEntryBytes(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  // st_blocks counts units of 512 bytes: a 1-byte file occupying 8 blocks counts as 4096.
  return std::max<int64_t>(st.st_size, int64_t{st.st_blocks} * 512);
}

}  // namespace

std::optional<std::string> TreeOverLimits(const std::string& dir, const UnpackLimits& limits) {
  const int64_t max_depth = limits.max_depth + kPreparedTreeExtraDepth;
  int64_t bytes = 0, entries = 0;
  WalkDirStack stack;
  const int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0 || !stack.Push(top)) return std::nullopt;  // nothing there (yet)
  while (!stack.empty()) {
    const dirent* e = readdir(stack.top());
    if (e == nullptr) {
      stack.Pop();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > limits.max_entries) return fmt::format("more than {} entries", limits.max_entries);
    struct stat st;
    if (fstatat(dirfd(stack.top()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    bytes += WalkedEntryBytes(st);
    if (bytes > limits.max_bytes) return fmt::format("more than {} bytes", limits.max_bytes);
    if (!S_ISDIR(st.st_mode)) continue;
    // The stack size is the level of the entry just read, 1 directly in dir. With the default cap
    // (64 + 8 = 72) a directory at level 72 ends the walk while a file there passes; this also
    // bounds the open descriptors.
    if (static_cast<int64_t>(stack.size()) >= max_depth) {
      return fmt::format("deeper than {} path elements", max_depth);
    }
    // O_NOFOLLOW matters even after the stat: the running tool may have swapped the directory for
    // a link.
    const int sub = openat(dirfd(stack.top()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) stack.Push(sub);
  }
  return std::nullopt;
}

PreparedTreeWatch::PreparedTreeWatch(std::string dir, UnpackLimits limits)
    : state_(std::make_shared<State>(State{.dir = std::move(dir), .limits = limits})) {}

std::function<std::optional<std::string>()> PreparedTreeWatch::Watcher() {
  // The callback holds its own reference to the state, so it stays valid if the watch object goes
  // first.
  return [state = state_]() -> std::optional<std::string> {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    if (state->crossed) return state->crossed;
    if (start < state->next_walk) return std::nullopt;
    state->crossed = TreeOverLimits(state->dir, state->limits);
    const Clock::time_point end = Clock::now();
    // A walk of 200 ms puts the next one off by 800 ms, measured from its end.
    state->next_walk = end + 4 * (end - start);
    return state->crossed;
  };
}

std::optional<std::string> PreparedTreeWatch::Crossed() {
  if (!state_->crossed) state_->crossed = TreeOverLimits(state_->dir, state_->limits);
  return state_->crossed;
}

}  // namespace trel

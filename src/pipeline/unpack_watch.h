#pragma once
// The caps of UnpackLimits held over a whole tree while a package's own
// scripts write it (rpmbuild -bp into BUILD/, dpkg-source -x): RLIMIT_FSIZE
// bounds one file, this bounds them all, and the number of entries and the
// depth of the tree.
//
//   PreparedTreeWatch watch(unpack_dir + "/BUILD", CurrentUnpackLimits());
//   CmdOptions rpmbuild{..., .Watch = watch.Watcher()};   // the run is stopped once a cap is crossed
//   CommandOutput run = ExecuteWithTimeout(...);
//   if (std::optional<std::string> why = watch.Crossed()) ...   // refuse the package
//
// The tree is walked without following links, one directory descriptor per
// level; a tree deeper than the walk may go counts as crossing the depth cap
// (nothing below would be counted). A walk stops at the first crossed cap.
// While the run lasts, walks are spaced by at least four times the last
// walk's own duration, so a large tree costs a bounded share of a core.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pipeline/unpack_limits.h"

namespace trel {

// Path elements a prepared tree may hold below its root beyond the archive
// depth cap (the tree's own top directory, rpm's subdirectories).
inline constexpr int64_t kPreparedTreeExtraDepth = 8;

// Which cap the tree at `dir` crosses now, as "more than N bytes", "more than
// N entries" or "deeper than N path elements"; none when it holds to all.
std::optional<std::string> TreeOverLimits(const std::string& dir, const UnpackLimits& limits);

class PreparedTreeWatch {
 public:
  PreparedTreeWatch(std::string dir, UnpackLimits limits);

  // For CmdOptions::Watch: walks the tree when its pacing allows, and gives
  // the crossed cap (remembered for Crossed()).
  std::function<std::optional<std::string>()> Watcher();

  // After the run: the cap a walk during the run found crossed, else one more
  // walk now (the run may have ended between two walks).
  std::optional<std::string> Crossed();

 private:
  struct State {
    std::string dir;
    UnpackLimits limits;
    std::chrono::steady_clock::time_point next_walk{};
    std::optional<std::string> crossed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace trel

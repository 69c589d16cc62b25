#pragma once
// Where an upstream branch is cloned, and the directory made ready for it.
//
// The target is the workflow's hook directory joined with the branch name:
// /opt/files/trel/hook/<xflow id>/<branch>. A branch with slashes (feature/x)
// gives a nested directory; a branch that is empty, absolute or holds a ".."
// element is refused (the same rule getUnzipPath applies, so the checks find
// exactly what was cloned), and so is a target whose path below the hook
// directory passes through a symbolic link. Nothing is created or removed
// for a refused branch.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

Result<std::string> CloneTargetDir(int64_t xflow_id, std::string_view branch);

// Makes `path` ready for a clone: a missing directory is created with its
// parents (0755); an empty one is used as it is; a non-empty one is removed
// with everything in it (the clone makes it anew), and when that fails the
// error is "目标目录 <path> 不为空". A listing failure is returned as it is.
Status ensureTargetDir(const std::string& path);

}  // namespace trel

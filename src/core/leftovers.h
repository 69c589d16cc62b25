#pragma once
// Files a killed run of the service leaves behind, removed when it starts
// again: the partial uploads of its own spool, and the temporary ".part"
// files (uploads, report downloads) that nobody has written to for long.

#include <chrono>
#include <string>
#include <string_view>

namespace trel {

// Removes every file in `dir` (this instance's upload spool, before the API
// takes uploads: nothing in it is in use). Returns how many went.
int EmptySpool(const std::string& dir);

// Removes the regular files named <prefix>...".part" in `dir` and in its
// subdirectories down to `depth` levels (0: `dir` alone) that were last
// written `stale_after` ago or earlier: a file still being written (by an
// instance elsewhere) is written to far more often. Links are not followed.
// Returns how many went.
int RemoveStaleParts(const std::string& dir, std::string_view prefix, int depth, std::chrono::seconds stale_after);

}  // namespace trel

/*
 * Deletes leftover files by walking directories with the non-throwing filesystem calls. An entry
 * that cannot be examined is passed over, and a directory that cannot be opened or read further
 * ends its own walk, so neither stops the caller.
 */
#include "core/leftovers.h"

#include <filesystem>

namespace trel {
namespace {

namespace fs = std::filesystem;

int RemoveStalePartsBelow(const fs::path& dir, std::string_view prefix, int depth, fs::file_time_type written_before) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // symlink_status looks at the link itself, so a link to a directory is neither entered nor
    // deleted.
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(status)) {
      // With depth 1 the direct subdirectories are searched at depth 0, and theirs are not.
      if (depth > 0) removed += RemoveStalePartsBelow(it->path(), prefix, depth - 1, written_before);
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!fs::is_regular_file(status) || !name.starts_with(prefix) || !name.ends_with(".part")) continue;
    const fs::file_time_type written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || written > written_before) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace

int EmptySpool(const std::string& dir) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    removed += static_cast<int>(fs::remove_all(it->path(), entry_ec) > 0);
  }
  return removed;
}

int RemoveStaleParts(const std::string& dir, std::string_view prefix, int depth, std::chrono::seconds stale_after) {
  // The cut-off is computed once, so the whole tree is measured against the same moment.
  return RemoveStalePartsBelow(dir, prefix, depth, fs::file_time_type::clock::now() - stale_after);
}

}  // namespace trel

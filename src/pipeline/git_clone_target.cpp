/*
 * Turns a workflow id and a branch name into a clone directory, and clears such a directory for
 * use. CloneTargetDir only computes and looks at the disk; ensureTargetDir is the step that
 * creates or removes.
 */
#include "pipeline/git_clone_target.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/paths.h"
#include "pipeline/archive_extract.h"
#include "pkg/files.h"

namespace fs = std::filesystem;

namespace trel {
namespace {

// The branch's path elements without "." and empty ones ("a//./b" -> a, b).
std::vector<std::string> Elements(std::string_view branch) {
  std::vector<std::string> out;
  size_t i = 0;
  // At i == size the last part is empty and is dropped: "a/" gives "a", then "". An empty branch
  // gives no elements.
  while (i <= branch.size()) {
    size_t j = branch.find('/', i);
    if (j == std::string_view::npos) j = branch.size();
    std::string_view part = branch.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<std::string> CloneTargetDir(int64_t xflow_id, std::string_view branch) {
  const std::string hook_dir = Paths::HookDir(xflow_id);
  const std::vector<std::string> elements = Elements(branch);
  // The second test stops a branch such as ".", which would name the hook directory itself.
  if (!IsSafeMemberName(branch) || elements.empty()) {
    return Fail(fmt::format("分支 \"{}\" 指向工作流目录 {} 之外", branch, hook_dir));
  }
  std::string target = hook_dir;
  for (const std::string& e : elements) {
    target += "/" + e;
    struct stat st {};
    // Each level is tested, since a link in the middle redirects all below it. lstat looks at the
    // link itself, where stat would follow it; a level that does not exist yet passes.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(fmt::format("{} 是符号链接，分支 \"{}\" 不能克隆到那里", target, branch));
    }
  }
  return target;
}

Status ensureTargetDir(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return MakeDirAll(path, 0755);
  fs::directory_iterator it(path, ec);
  if (ec) return Fail(fmt::format("open {}: {}", path, ec.message()));
  // A path that cannot be listed, such as a regular file, has already returned an error above, so
  // it never reaches the removal below.
  if (it == fs::directory_iterator()) return Ok();
  fs::remove_all(path, ec);
  if (ec) return Fail(fmt::format("目标目录 {} 不为空", path));
  return Ok();
}

}  // namespace trel

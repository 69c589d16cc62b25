/*
 * Maps package names and hook task rows to directories under the workflow's hook directory. Names
 * are cut to their last path element and lose a fixed number of trailing characters, and a name
 * left with nothing usable gives an empty result that callers must test before building a path.
 * getUnzipPath chooses by workflow type first and by package name second; its source package
 * branch is the one that looks at the disk.
 */
#include "pipeline/unzip_path.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/paths.h"
#include "pipeline/archive_extract.h"
#include "pkg/package_name.h"

namespace trel {
namespace {

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> DropSuffix(std::string name, size_t n) {
  // The equal case is refused too: a bare ".deb" would leave an empty name, and the joined path
  // would then be the hook directory itself.
  if (name.size() <= n) return std::nullopt;
  name.resize(name.size() - n);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

PackageKind PackageKindOf(std::string_view srpm_name, std::string_view is_commerce) {
  // The test for ".deb" comes first and matches anywhere in the text, so a name holding both
  // ".deb" and ".rpm" counts as Debian.
  if (Has(srpm_name, ".deb")) return is_commerce.empty() ? PackageKind::kDebian : PackageKind::kDebianCommercial;
  if (Has(srpm_name, ".rpm") && !Has(srpm_name, ".src.rpm")) return PackageKind::kBinaryRpm;
  return PackageKind::kSourceRpm;
}

std::optional<std::string> SourceUnpackDirName(std::string_view srpm_name) {
  return DropSuffix(LastPathElement(srpm_name), 8);
}

std::string SourceUnpackDir(int64_t xflow_id, std::string_view srpm_name) {
  const std::optional<std::string> dir = SourceUnpackDirName(srpm_name);
  return dir ? Paths::HookDir(xflow_id) + "/" + *dir : std::string();
}

std::string EpochFreeName(std::string_view srpm_name) { return RemoveEpoch(LastPathElement(srpm_name)); }

std::optional<std::string> DebianLabel(std::string_view srpm_name) { return DropSuffix(EpochFreeName(srpm_name), 4); }

std::string getUnzipPath(const HookTaskList& row) {
  const std::string hook_dir = Paths::HookDir(row.XflowId);
  if (row.XflowType == "tagbuild" || row.XflowType == "untag") return "";
  if (row.XflowType == "upstream_patch") {
    // A branch may hold slashes (release/1.0) but never leaves the directory.
    if (!IsSafeMemberName(row.Branch)) return "";
    return hook_dir + "/" + row.Branch;
  }
  if (Has(row.SrpmName, ".deb")) {
    if (!row.IsCommerce.empty()) {
      const std::string name = EpochFreeName(row.SrpmName);
      // A commercial package keeps its suffix and has no BUILD level: foo-1:2.0-1.deb gives
      // <hook_dir>/foo-2.0-1.deb.
      return name.empty() ? "" : hook_dir + "/" + name;
    }
    const std::optional<std::string> label = DebianLabel(row.SrpmName);
    if (!label) return "";
    // The label appears twice: foo-1:2.0-1.deb gives <hook_dir>/foo-2.0-1/BUILD/foo-2.0-1.
    return hook_dir + "/" + *label + "/BUILD/" + *label;
  }
  const std::optional<std::string> dir = SourceUnpackDirName(row.SrpmName);
  if (!dir) return "";
  const std::string base = hook_dir + "/" + *dir + "/BUILD";
  std::error_code ec;
  // BUILD itself must be a directory, not a link to one elsewhere.
  if (std::filesystem::symlink_status(base, ec).type() != std::filesystem::file_type::directory) return "";
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    // A symbolic link is not a directory here, even when it points to one.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  if (names.empty()) return "";
  // Directory listings come in no fixed order, so the smallest name in byte order is taken to keep
  // the answer the same from call to call.
  return base + "/" + *std::min_element(names.begin(), names.end());
}

}  // namespace trel

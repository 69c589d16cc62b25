/*
 * Decides which file goes to the licence service and packs it with tar when the input is a
 * directory tree. The two packing helpers differ in what they put into the archive, but both write
 * it beside the tree and run through RunTar, which settles which tar endings count as failures.
 * Tar's own message goes to the log, while the caller sees only the fixed text for the kind of
 * package. A name or version that cannot be found stays empty and does not stop the upload.
 */
#include "checks/license/license_package.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/logger.h"
#include "exec/execute.h"
#include "pkg/pack_info.h"
#include "pkg/package_name.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDebPackFailed = "deb包源码包打包失败";
constexpr const char* kPatchPackFailed = "补丁回合源码包打包失败";

// Runs tar; an exit status other than 0 and 1 is a failure, logged with tar's
// output. A tar that never started counts as done.
Status RunTar(CmdOptions options, std::chrono::nanoseconds limit, const char* label) {
  options.Name = "tar";
  options.Output = Capture::kCombined;
  options.AcceptExitStatus = {1};
  const CommandOutput run = ExecuteWithTimeout(options, limit);
  // Must come before the error test, or a tar that could not be started would be reported as a
  // failed packing.
  if (!run.started) return {};
  if (run.error) {
    TLOG_ERROR("{}", Plain(label, run.output, *run.error));
    return Fail(run.error->what());
  }
  return {};
}

// The Debian tree: the directory itself, from the directory above it.
Status PackDebianTree(const std::string& tree, std::chrono::nanoseconds limit) {
  const fs::path dir(tree);
  // A path ending in a slash has an empty last element: for /work/src/ the archive name would
  // become /work/src/.tar.gz, inside the tree being packed.
  if (tree.empty() || dir.filename().empty()) return Fail("no unpacked tree");
  CmdOptions options;
  options.Dir = dir.parent_path().string();
  // The double dash ends tar's options, so a directory whose name begins with a dash is still read
  // as a name.
  options.Args = {"--warning=no-file-changed", "-czvf", tree + ".tar.gz", "--", dir.filename().string()};
  return RunTar(options, limit, "tar deb source failed, output:");
}

// The upstream tree: its entries not beginning with a dot, as "./<entry>".
Status PackPatchTree(const std::string& tree, std::chrono::nanoseconds limit) {
  if (tree.empty()) return Fail("no unpacked tree");
  std::error_code ec;
  std::vector<std::string> entries;
  // A failed increment sets ec and ends the loop, so the test after it must stay: otherwise a
  // partly read tree would be packed as if complete.
  for (fs::directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The "./" prefix keeps an entry named like "-f" from being read as a tar option.
    if (!name.empty() && name.front() != '.') entries.push_back("./" + name);
  }
  if (ec) {
    TLOG_ERROR("{}", Plain("tar upstream patch source failed, output:", ec.message()));
    return Fail(ec.message());
  }
  // Directory iteration has no defined order; sorting gives the same order of entries for the same
  // tree.
  std::sort(entries.begin(), entries.end());
  CmdOptions options;
  options.Dir = tree;
  options.Args = {"-czvf", tree + ".tar.gz"};
  // With no entries left, as in a tree holding only dot files, GNU tar refuses to create the
  // archive and the packing fails.
  options.Args.insert(options.Args.end(), entries.begin(), entries.end());
  return RunTar(options, limit, "tar upstream patch source failed, output:");
}

}  // namespace

Result<LicensePackage> PrepareLicensePackage(const HookParam& param, std::chrono::nanoseconds tar_limit) {
  LicensePackage package;
  // Tested before the workflow type, so an upstream patch whose name contains ".deb" is packed as
  // a Debian tree.
  if (param.SrpmName.find(".deb") != std::string::npos) {
    if (Result<DebName> deb = DebNameParse(param.SrpmName)) {
      package.name = deb->Name;
      package.version = deb->Version;
    }
    if (!PackDebianTree(param.FileUnZipPath, tar_limit)) return Fail(kDebPackFailed);
    package.file = param.FileUnZipPath + ".tar.gz";
    package.type = "deb";
  } else if (param.XflowType == "upstream_patch") {
    if (!PackPatchTree(param.FileUnZipPath, tar_limit)) return Fail(kPatchPackFailed);
    package.file = param.FileUnZipPath + ".tar.gz";
    package.type = "tar";
  } else {
    if (Result<PackInfo> info = GetPackInfo(param.FilePath)) {
      package.name = info->Name;
      package.version = info->Version;
    }
    package.file = param.FilePath;
    package.type = "rpm";
  }
  return package;
}

}  // namespace trel

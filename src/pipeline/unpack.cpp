/*
 * Turns a fetched package into the source tree the checks read and records the outcome on its
 * rows. UnpackLocally picks a route by package kind; the source RPM and Debian routes each derive
 * an unpack directory, fill it and run an external tool through RunPrepareTool. When that helper
 * returns nothing, it has already recorded a verdict, so the route ends before its ready write.
 * The other early exits only log, except for a payload refused as unsafe, which also gets a
 * verdict.
 */
#include "pipeline/unpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/logger.h"
#include "core/paths.h"
#include "exec/execute.h"
#include "exec/sandbox.h"
#include "pipeline/archive_extract.h"
#include "pipeline/hook_result.h"
#include "pipeline/unzip_path.h"
#include "pkg/files.h"
#include "pkg/pack_info.h"
#include "pkg/package_name.h"
#include "store/hook_task.h"

namespace fs = std::filesystem;

namespace trel {
namespace {

// The first (by name) regular file directly in `dir` that starts with
// `prefix` and ends with `suffix`. Symbolic links are not followed.
std::optional<std::string> FirstFileMatching(const std::string& dir, std::string_view prefix,
                                             std::string_view suffix) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overloads make an unreadable or missing directory end the loop instead of
  // throwing; with no names collected the result is then nullopt.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from sharing characters: prefix "a.dsc" with suffix
    // ".dsc" needs at least 9 characters, so the 5-character name "a.dsc" does not match.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix)) {
      names.push_back(name);
    }
  }
  if (names.empty()) return std::nullopt;
  // Directory order is unspecified, so taking the smallest name gives the same choice on every
  // run.
  return dir + "/" + *std::min_element(names.begin(), names.end());
}


// Runs a preparation tool in the sandbox. Without a working sandbox (and
// none allowed) nothing runs: the package's rows get the verdict "执行失败"
// naming why, rather than a tree the checks would pass by not finding it.
std::optional<CommandOutput> RunPrepareTool(Db& db, const HookTaskList& row, const std::string& group_name,
                                            const CmdOptions& command, const SandboxPolicy& policy) {
  // Sandboxed yields the command to run in place of the original; the bare command is never
  // executed here, even when this step fails.
  const Result<CmdOptions> boxed = Sandboxed(command, policy);
  if (!boxed) {
    TLOG_ERROR("{}", boxed.error().what());
    (void)RecordRefusedPackage(db, row.XflowId, group_name, kVerdictExecFailed, boxed.error().what());
    return std::nullopt;
  }
  return ExecuteWithTimeout(*boxed, kPrepareToolLimit);
}

}  // namespace

std::string RefusedPayloadDetails(const ExtractResult& extract) {
  // The error is dereferenced when a limit was crossed or no entry was refused, so callers must
  // pass a result whose error is set. A crossed limit takes precedence over refused entries.
  const std::string why = extract.limit_crossed || extract.refused.empty() ? extract.error->what()
                                                                            : extract.refused.front();
  return "软件包内容不安全，已拒绝: " + why;
}

void UnpackLocally(Db& db, const HookTaskList& row, const std::string& hook_dir) {
  switch (PackageKindOf(row.SrpmName, row.IsCommerce)) {
    case PackageKind::kBinaryRpm:
    case PackageKind::kDebianCommercial:
      (void)UpdateStatusByXflowIdAndPackageName(db, row.XflowId, kStatusReady, row.SrpmName);
      return;
    case PackageKind::kDebian:
      UnpackDebian(db, row, hook_dir);
      return;
    case PackageKind::kSourceRpm:
      UnpackSourceRpm(db, row, hook_dir);
      return;
  }
}

void UnpackDebian(Db& db, const HookTaskList& row, const std::string& hook_dir) {
  const std::string epoch_free = EpochFreeName(row.SrpmName);
  const std::optional<std::string> label = DebianLabel(row.SrpmName);
  if (!label) {
    TLOG_ERROR("UnzipDeb {} err: the name is too short to name an unpack directory", LogSafe(row.SrpmName));
    return;
  }
  // With label L the tree ends up in hook_dir/L/BUILD/L, and hook_dir/L is the only directory the
  // tool may write to.
  const std::string unpack_dir = hook_dir + "/" + *label;
  const std::string deb_name = DebNameParse(epoch_free).value_or(DebName{}).Name;

  const std::string lectotype_dir = Paths::LectotypeDir() + "/" + std::to_string(row.XflowId);
  const std::optional<std::string> dsc = FirstFileMatching(lectotype_dir, deb_name, ".dsc");
  if (!dsc) {
    TLOG_ERROR("UnzipDeb {} err: no {}*.dsc file in {}", LogSafe(row.SrpmName), LogSafe(deb_name), lectotype_dir);
    return;
  }
  // Only the parent BUILD directory is created below, because dpkg-source makes the target
  // directory itself.
  const std::string target = unpack_dir + "/BUILD/" + *label;
  (void)MakeDirAll(unpack_dir + "/BUILD", 0755);

  // By default dpkg-source -x also copies the original tarballs next to the extracted tree;
  // --no-copy leaves them in the lectotype directory, which the sandbox policy lists as readable
  // only.
  CmdOptions dpkg{.Name = "dpkg-source",
                  .Args = {"--no-copy", "-x", *dsc, target},
                  .Dir = lectotype_dir,
                  .LogCommand = true,
                  .Output = Capture::kStdoutOnly,
                  .MaxOutputBytes = kPrepareToolOutputCap};
  // The group name has its epoch removed, as in the ready write below, so a refusal and a success
  // address the same rows.
  const std::optional<CommandOutput> run =
      RunPrepareTool(db, row, RemoveEpoch(row.SrpmName), dpkg,
                     SandboxPolicy{.writable = {unpack_dir}, .readable = {lectotype_dir}});
  if (!run) return;
  TLOG_INFO("{}", Plain("dpkg-source ", LogSafe(deb_name), run->output));

  (void)UpdateStatusByXflowIdAndPackageName(db, row.XflowId, kStatusReady, RemoveEpoch(row.SrpmName));
}

void UnpackSourceRpm(Db& db, const HookTaskList& row, const std::string& hook_dir) {
  const auto failed = [&] { TLOG_ERROR("UnzipSrc {} err", LogSafe(row.SrpmName)); };
  const std::optional<std::string> dir_name = SourceUnpackDirName(row.SrpmName);
  if (!dir_name) {
    TLOG_ERROR("{} is too short to drop .src.rpm and name its unpack directory", LogSafe(row.SrpmName));
    failed();
    return;
  }
  // Only the last path element is used, so a name containing slashes still refers to a file
  // directly in hook_dir.
  const std::string package = hook_dir + "/" + LastPathElement(row.SrpmName);
  const std::string unpack_dir = hook_dir + "/" + *dir_name;
  // An unreadable header does not stop the unpack: the payload is still extracted, and the default
  // PackInfo supplies the name and spec file used later.
  const PackInfo info = GetPackInfo(package).value_or(PackInfo{});
  const std::string& name = info.Name;

  if (!MakeDirAll(unpack_dir, 0755)) {
    failed();
    return;
  }
  const ExtractResult extract = ExtractPackageSafely(package, unpack_dir);
  if (extract.error) {
    TLOG_ERROR("{}", Plain("rpm2cpio cmd failed, output:", extract.listing, *extract.error));
    failed();
    // An ordinary extraction failure stops here with the rows untouched and any partial tree left
    // in place; only an unsafe payload goes on to removal and a verdict.
    if (extract.unsafe()) {
      // No check reads a tree with holes in it: the tree goes, the rows get
      // their verdict here.
      std::error_code ec;
      // With the error_code overload a failed removal does not throw, so the verdict below is
      // still recorded.
      fs::remove_all(unpack_dir, ec);
      (void)RecordRefusedPackage(db, row.XflowId, row.SrpmName, kVerdictNotPassed, RefusedPayloadDetails(extract));
    }
    return;
  }
  TLOG_INFO("{}", Plain(extract.listing));

  // The file the header flags as the spec file, as the checks read it; never
  // some other *.spec the package ships as a source.
  const std::string spec_name = LastPathElement(info.SpecFile);
  const std::optional<std::string> spec =
      spec_name.empty() ? std::nullopt : std::optional<std::string>(unpack_dir + "/" + spec_name);
  // Without a spec only the rpmbuild step is skipped; the payload stays extracted and the rows
  // still become ready.
  if (!spec) {
    TLOG_ERROR("rpmbuild bp {}: no spec file in {}", LogSafe(name), LogSafe(unpack_dir));
  } else {
    // The option -bp stops after the %prep stage, and --nodeps lets it run without the build
    // dependencies installed. Since _topdir is the unpack directory, rpmbuild's BUILD tree falls
    // inside the single writable path.
    CmdOptions rpmbuild{.Name = "rpmbuild",
                        .Args = {"--define", "_sourcedir " + unpack_dir, "--define", "_topdir " + unpack_dir, "-bp",
                                 *spec, "--nodeps"},
                        .LogCommand = true,
                        .Output = Capture::kStdoutOnly,
                        .FeedNewlines = true,
                        .MaxOutputBytes = kPrepareToolOutputCap};
    const std::optional<CommandOutput> run =
        RunPrepareTool(db, row, row.SrpmName, rpmbuild, SandboxPolicy{.writable = {unpack_dir}});
    if (!run) return;
    // The run's result is logged but not tested, so a failed %prep also continues to the ready
    // write.
    TLOG_INFO("{}", Plain("rpmbuild bp ", LogSafe(name), run->output));
  }
  (void)UpdateStatusByXflowIdAndPackageName(db, row.XflowId, kStatusReady, row.SrpmName);
}

}  // namespace trel

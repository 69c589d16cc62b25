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
#include "pipeline/unpack_limits.h"
#include "pipeline/unpack_payload.h"
#include "pipeline/unpack_watch.h"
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


// Runs a preparation tool in the sandbox, its tree `watched` against the
// unpack caps while it runs. Without a working sandbox (and none allowed)
// nothing runs: the package's rows get the verdict "执行失败" naming why,
// rather than a tree the checks would pass by not finding it. The sandbox's
// own user (as root) has let go of the directories when this returns.
std::optional<CommandOutput> RunPrepareTool(Db& db, const HookTaskList& row, const std::string& group_name,
                                            CmdOptions command, const SandboxPolicy& policy,
                                            PreparedTreeWatch& watched) {
  command.Watch = watched.Watcher();
  const Result<CmdOptions> boxed = Sandboxed(command, policy);
  if (!boxed) {
    TLOG_ERROR("{}", boxed.error().what());
    (void)RecordRefusedPackage(db, row.XflowId, group_name, kVerdictExecFailed, boxed.error().what());
    return std::nullopt;
  }
  return ExecuteWithTimeout(*boxed, kPrepareToolLimit);
}

// A prepared tree that crossed a cap is the package's verdict: the tree goes
// (it holds what filled the disk), the rows are refused.
bool RefusedOverCaps(Db& db, const HookTaskList& row, const std::vector<std::string>& group_names,
                     const std::string& unpack_dir, PreparedTreeWatch& watched) {
  const std::optional<std::string> crossed = watched.Crossed();
  if (!crossed) return false;
  TLOG_ERROR("prepared tree of {} refused: {}", LogSafe(row.SrpmName), *crossed);
  std::error_code ec;
  fs::remove_all(unpack_dir, ec);
  for (const std::string& name : group_names) {
    (void)RecordRefusedPackage(db, row.XflowId, name, kVerdictNotPassed, RefusedDetails("BUILD: " + *crossed));
  }
  return true;
}

// Prints rpm's build subdirectory (the directory the spec's %setup made) from
// the prep script before the script's own body runs, so the body can neither
// skip nor take back the line; it can only print more of them, which makes
// the name unknown.
constexpr const char* kBuildSubdirMarker = "trel-hook buildsubdir: ";
std::string PrepPreDefinition() {
  return std::string("__spec_prep_pre %{___build_pre}\\\necho \"") + kBuildSubdirMarker + "%{?buildsubdir}\"";
}

// The build subdirectory printed by the prep script: only when the marker
// occurs exactly once in all the output, at the start of a line.
std::string BuildSubdirFrom(std::string_view output) {
  const size_t at = output.find(kBuildSubdirMarker);
  if (at == std::string_view::npos || output.find(kBuildSubdirMarker, at + 1) != std::string_view::npos) return "";
  if (at != 0 && output[at - 1] != '\n') return "";
  const size_t from = at + std::string_view(kBuildSubdirMarker).size();
  const size_t end = output.find('\n', from);
  if (end == std::string_view::npos) return "";
  return std::string(output.substr(from, end - from));
}

}  // namespace

std::string RefusedDetails(std::string_view why) { return "软件包内容不安全，已拒绝: " + std::string(why); }

std::string RefusedPayloadDetails(const ExtractResult& extract) {
  const std::string why = extract.limit_crossed || extract.refused.empty() ? extract.error->what()
                                                                            : extract.refused.front();
  return RefusedDetails(why);
}

bool RefusedPayloadLayout(Db& db, const HookTaskList& row, const std::string& unpack_dir) {
  const std::optional<std::string> why = PayloadReachesBuild(unpack_dir);
  if (!why) return false;
  TLOG_ERROR("{}", Plain("payload of", LogSafe(row.SrpmName), "refused:", LogSafe(*why)));
  std::error_code ec;
  fs::remove_all(unpack_dir, ec);
  (void)RecordRefusedPackage(db, row.XflowId, row.SrpmName, kVerdictNotPassed, RefusedDetails(*why));
  return true;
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
  const std::string unpack_dir = hook_dir + "/" + *label;
  const std::string deb_name = DebNameParse(epoch_free).value_or(DebName{}).Name;

  const std::string lectotype_dir = Paths::LectotypeDir() + "/" + std::to_string(row.XflowId);
  const std::optional<std::string> dsc = FirstFileMatching(lectotype_dir, deb_name, ".dsc");
  if (!dsc) {
    TLOG_ERROR("UnzipDeb {} err: no {}*.dsc file in {}", LogSafe(row.SrpmName), LogSafe(deb_name), lectotype_dir);
    return;
  }
  // dpkg-source writes only BUILD/ (its tree and its temporary directories
  // beside it); the .dsc and its archives stay read-only.
  const std::string build = unpack_dir + "/BUILD";
  const std::string target = build + "/" + *label;
  (void)MakeDirAll(build, 0755);

  CmdOptions dpkg{.Name = "dpkg-source",
                  .Args = {"--no-copy", "-x", *dsc, target},
                  .Dir = lectotype_dir,
                  .LogCommand = true,
                  .Output = Capture::kStdoutOnly,
                  .MaxOutputBytes = kPrepareToolOutputCap};
  PreparedTreeWatch watched(build, CurrentUnpackLimits());
  const std::optional<CommandOutput> run =
      RunPrepareTool(db, row, RemoveEpoch(row.SrpmName), dpkg,
                     SandboxPolicy{.writable = {build}, .readable = {lectotype_dir}}, watched);
  if (!run) return;
  TLOG_INFO("{}", Plain("dpkg-source ", LogSafe(deb_name), run->output));
  std::vector<std::string> group_names = {RemoveEpoch(row.SrpmName)};
  if (row.SrpmName != group_names.front()) group_names.push_back(row.SrpmName);
  if (RefusedOverCaps(db, row, group_names, unpack_dir, watched)) return;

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
  const std::string package = hook_dir + "/" + LastPathElement(row.SrpmName);
  const std::string unpack_dir = hook_dir + "/" + *dir_name;
  const PackInfo info = GetPackInfo(package).value_or(PackInfo{});
  const std::string& name = info.Name;

  if (!MakeDirAll(unpack_dir, 0755)) {
    failed();
    return;
  }
  const ExtractResult extract = ExtractPackageSafely(package, unpack_dir);
  if (extract.error) {
    TLOG_ERROR("{}", Plain("rpm2cpio cmd failed, output:", extract.listing, LogSafe(extract.error->what())));
    failed();
    if (extract.unsafe()) {
      // No check reads a tree with holes in it: the tree goes, the rows get
      // their verdict here.
      std::error_code ec;
      fs::remove_all(unpack_dir, ec);
      (void)RecordRefusedPackage(db, row.XflowId, row.SrpmName, kVerdictNotPassed, RefusedPayloadDetails(extract));
    }
    return;
  }
  TLOG_INFO("{}", Plain(extract.listing));
  if (RefusedPayloadLayout(db, row, unpack_dir)) return;

  // The file the header flags as the spec file, as the checks read it, never
  // some other *.spec the package ships as a source; only a header that flags
  // none leaves the choice to the one *.spec there is.
  const std::optional<std::string> spec = PreparedSpecFile(unpack_dir, info.SpecFile);
  if (!spec) {
    TLOG_ERROR("rpmbuild bp {}: no spec file in {}", LogSafe(name), LogSafe(unpack_dir));
  } else {
    // What rpmbuild -bp makes in the top directory exists beforehand, so the
    // directory can stay read-only to it: only BUILD/ is written.
    const std::string build = unpack_dir + "/BUILD";
    for (const char* sub : {"BUILD", "BUILDROOT", "RPMS", "SRPMS"}) {
      if (Status made = MakeDirAll(unpack_dir + "/" + sub, 0755); !made) {
        TLOG_ERROR("{}", made.error().what());
        failed();
        return;
      }
    }
    CmdOptions rpmbuild{.Name = "rpmbuild",
                        .Args = {"--define", "_sourcedir " + unpack_dir, "--define", "_topdir " + unpack_dir,
                                 "--define", PrepPreDefinition(), "-bp", *spec, "--nodeps"},
                        .LogCommand = true,
                        .Output = Capture::kStdoutOnly,
                        .FeedNewlines = true,
                        .MaxOutputBytes = kPrepareToolOutputCap};
    PreparedTreeWatch watched(build, CurrentUnpackLimits());
    const std::optional<CommandOutput> run = RunPrepareTool(
        db, row, row.SrpmName, rpmbuild,
        SandboxPolicy{.writable = {build}, .readable = {unpack_dir}, .handed = {unpack_dir}}, watched);
    if (!run) return;
    TLOG_INFO("{}", Plain("rpmbuild bp ", LogSafe(name), run->output));
    if (RefusedOverCaps(db, row, {row.SrpmName}, unpack_dir, watched)) return;
    RecordBuildSubdir(unpack_dir, BuildSubdirFrom(run->output));
  }
  (void)UpdateStatusByXflowIdAndPackageName(db, row.XflowId, kStatusReady, row.SrpmName);
}

}  // namespace trel

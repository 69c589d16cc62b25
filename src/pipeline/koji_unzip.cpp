#include "pipeline/koji_unzip.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/paths.h"
#include "exec/command_text.h"
#include "koji/prepare_task.h"
#include "net/url.h"
#include "pipeline/archive_extract.h"
#include "pipeline/hook_result.h"
#include "pipeline/unpack.h"
#include "pipeline/unzip_path.h"
#include "pkg/files.h"
#include "pkg/koji_addr.h"
#include "store/hook_task.h"

namespace trel {
namespace {

// The first downloaded file that is a .tar.gz archive, or "".
std::string PreparedArchive(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (f.find(".tar.gz") != std::string::npos) return f;
  }
  return "";
}

// Unpacks the archive into `target` under the unpack limit; the errors read
// like those of a tar run under the same limit.
// A payload refused as unsafe is the package's verdict (as for a local
// unpack): its tree goes, so no check reads a partial one.
void RefusePayload(Services& services, const HookTaskList& row, const std::string& tree, const ExtractResult& extract) {
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
  (void)RecordRefusedPackage(*services.db, row.XflowId, row.SrpmName, kVerdictNotPassed,
                             RefusedPayloadDetails(extract));
}

Status UnpackPreparedTree(Services& services, const HookTaskList& row, const std::string& archive,
                          const std::string& target, std::chrono::milliseconds limit) {
  const ExtractResult extract = ExtractPackageSafely(archive, target, std::chrono::steady_clock::now() + limit);
  TLOG_INFO("{}", Plain(extract.listing));
  if (extract.unsafe()) RefusePayload(services, row, target, extract);
  if (extract.timed_out) {
    return Fail(fmt::format("{} 秒后命令超时", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (extract.error) return Fail(Wrap("command execution failed: ", *extract.error));
  return Ok();
}

// A fresh directory for the task's results beside the extracted package,
// removed with whatever is left in it.
class DownloadDir {
 public:
  explicit DownloadDir(const std::string& unzip_dir) {
    std::string pattern = unzip_dir + "/.task-results-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      TLOG_ERROR("KojiUnzip mkdir {}: {}", LogSafe(pattern), ErrnoText(errno));
      return;
    }
    ::chmod(pattern.c_str(), 0755);
    path_ = pattern;
  }
  ~DownloadDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  DownloadDir(const DownloadDir&) = delete;
  DownloadDir& operator=(const DownloadDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  bool Holds(const std::string& name) const {
    std::error_code ec;
    return !name.empty() && std::filesystem::symlink_status(path_ + "/" + name, ec).type() !=
                                std::filesystem::file_type::not_found;
  }

  // Moves each downloaded file into `dir` unless a file of that name is
  // already there (the package's own stays; the download is left here) or
  // the name is one the service keeps for itself.
  void MoveInto(const std::string& dir, const std::vector<std::string>& names) const {
    for (const std::string& listed : names) {
      const std::string name = LastPathElement(listed);
      if (name.empty() || name == "." || name == ".." || !Holds(name)) continue;
      if (name == "BUILD" || name == kBuildSubdirRecord) continue;  // the service's own names
      const std::string from = path_ + "/" + name, to = dir + "/" + name;
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        TLOG_WARN("KojiUnzip: the task's {} is not kept: {}", LogSafe(name),
                  errno == EEXIST ? "the package holds a file of that name" : ErrnoText(errno));
      }
    }
  }

 private:
  std::string path_;
};

}  // namespace

Result<std::string> KojiBaseAddress(const KojiSettings& koji, const std::string& koji_addr) {
  Result<Url> url = ParseUrl(koji_addr);
  if (!url) return Fail(url.error());
  if (url->scheme.empty() || url->host.empty()) return Fail(fmt::format("{} names no scheme and host", koji_addr));
  return ReplaceKojiAddr(koji, url->scheme + "://" + url->HostWithPort());
}

void KojiUnzip(Services& services, const std::string& hook_dir, const HookTaskList& row) {
  const KojiTaskTiming& timing = services.koji_timing;
  const std::optional<std::string> base = SourceUnpackDirName(row.SrpmName);
  if (!base) {
    TLOG_ERROR("KojiUnzip mkdir unzipPath err: {} is too short to drop .src.rpm", LogSafe(row.SrpmName));
    return;
  }
  const std::string unzip_dir = hook_dir + "/" + *base;
  const std::string package = hook_dir + "/" + LastPathElement(row.SrpmName);

  // 1-2: the package's own contents, extracted locally.
  if (Status made = MakeDirAll(unzip_dir, 0755); !made) {
    TLOG_ERROR("KojiUnzip mkdir unzipPath err: {}", made.error().what());
    return;
  }
  const ExtractResult extract = ExtractPackageSafely(package, unzip_dir);
  if (extract.error) {
    TLOG_ERROR("{}", Plain("KojiUnzip rpm2cpio cmd failed, output:", extract.listing, LogSafe(extract.error->what())));
    if (extract.unsafe()) RefusePayload(services, row, unzip_dir, extract);
    return;
  }
  TLOG_INFO("{}", Plain(extract.listing));
  if (RefusedPayloadLayout(*services.db, row, unzip_dir)) return;

  // 3-4: the exchange with the build system runs against one deadline.
  const Deadline deadline(timing.deadline);
  Result<std::string> base_addr = KojiBaseAddress(services.settings.koji, row.KojiAddr);
  if (!base_addr) {
    TLOG_ERROR("{}", Plain("parse url error ", base_addr.error()));
    return;
  }
  const KojiTaskClient koji{
      .base = *base_addr,
      .account = {.user = services.settings.koji.KOJI_BPAK, .password = services.settings.koji.KOJI_BPSK},
      .timing = timing};

  // 5: the task.
  Result<std::string> task_id = CreateTask(deadline, koji, row.Tag, package);
  const std::string shown = fmt::format("task id: {}\n", task_id.value_or(""));
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
  if (!task_id) {
    TLOG_ERROR("{}", task_id.error().what());
    return;
  }

  // 6-7: wait for it, download its results.
  if (Status done = WaitForTaskCompletion(deadline, koji, *task_id, timing.poll); !done) {
    TLOG_ERROR("{}", done.error().what());
    return;
  }
  // The results land in a directory of their own first: what the task made
  // never replaces a file extracted from the package (a spec file named like
  // the package's own, rewritten by its %prep on the build farm).
  (void)CreateDir(unzip_dir);
  const DownloadDir download(unzip_dir);
  if (!download.ok()) return;
  Result<std::vector<std::string>> files = DownloadResult(deadline, koji, *task_id, download.path());
  if (!files) {
    TLOG_ERROR("{}", files.error().what());
    return;
  }
  download.MoveInto(unzip_dir, *files);

  // 8: the prepared tree. A name from the client's output enters the path only
  // by its last element; no archive at all leaves the directory itself, which
  // does not unpack.
  const std::string build_dir = unzip_dir + "/BUILD/" + *base;
  (void)CreateDir(build_dir);
  const std::string archive_name = LastPathElement(PreparedArchive(*files));
  const std::string archive = download.Holds(archive_name) ? download.path() + "/" + archive_name
                                                           : unzip_dir + "/" + archive_name;
  if (Status unpacked = UnpackPreparedTree(services, row, archive, build_dir, timing.unpack); !unpacked) {
    TLOG_ERROR("{}", unpacked.error().what());
    return;
  }
  // The tree is the task's archive, always BUILD/<base>.
  RecordBuildSubdir(unzip_dir, *base);

  // 9.
  (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusReady, row.SrpmName);
}

}  // namespace trel

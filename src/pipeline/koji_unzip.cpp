#include "pipeline/koji_unzip.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/paths.h"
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
    TLOG_ERROR("KojiUnzip mkdir unzipPath err: {} is too short to drop .src.rpm", row.SrpmName);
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
    TLOG_ERROR("{}", Plain("KojiUnzip rpm2cpio cmd failed, output:", extract.listing, *extract.error));
    if (extract.unsafe()) RefusePayload(services, row, unzip_dir, extract);
    return;
  }
  TLOG_INFO("{}", Plain(extract.listing));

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
  (void)CreateDir(unzip_dir);
  Result<std::vector<std::string>> files = DownloadResult(deadline, koji, *task_id, unzip_dir);
  if (!files) {
    TLOG_ERROR("{}", files.error().what());
    return;
  }

  // 8: the prepared tree. A name from the client's output enters the path only
  // by its last element; no archive at all leaves the directory itself, which
  // does not unpack.
  const std::string build_dir = unzip_dir + "/BUILD/" + *base;
  (void)CreateDir(build_dir);
  const std::string archive = unzip_dir + "/" + LastPathElement(PreparedArchive(*files));
  if (Status unpacked = UnpackPreparedTree(services, row, archive, build_dir, timing.unpack); !unpacked) {
    TLOG_ERROR("{}", unpacked.error().what());
    return;
  }

  // 9.
  (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusReady, row.SrpmName);
}

}  // namespace trel

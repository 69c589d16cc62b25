#include "pipeline/process_hook_task.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/metrics.h"
#include "core/paths.h"
#include "core/run_set.h"
#include "pipeline/git_clone_by_branch.h"
#include "pipeline/koji_unzip.h"
#include "pipeline/unpack.h"
#include "pipeline/unzip_path.h"
#include "pkg/files.h"
#include "store/hook_task.h"

namespace trel {
namespace {

bool NeedsNoPreparation(const std::string& type) {
  return type == "untag" || type == "binary" || type == "tagbuild" || type == "stock_import";
}

// The task system takes a package into step one once at a time; this lock
// keeps any other caller of processHookTask (and two names of one package
// that differ only in their directory part) from unpacking into the same
// directories at once: the second waits for the first.
class PackageLocks {
 public:
  std::shared_ptr<std::mutex> For(int64_t xflow_id, const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    auto& weak = locks_[{xflow_id, name}];
    std::shared_ptr<std::mutex> lock = weak.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      weak = lock;
    }
    return lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<int64_t, std::string>, std::weak_ptr<std::mutex>> locks_;
};

PackageLocks& Locks() {
  static PackageLocks locks;
  return locks;
}

// Copy, status unzip, unpack. Only a failed copy is an error.
Status PreparePackage(Services& services, const HookTaskList& row) {
  const std::string hook_dir = Paths::HookDir(row.XflowId);
  const bool plain_debian = PackageKindOf(row.SrpmName, row.IsCommerce) == PackageKind::kDebian;
  if (!plain_debian && row.XflowType != "tmphook") {
    if (Status copied = CreateTmpSrpm(row, hook_dir); !copied) {
      TLOG_ERROR("CreateTmpSrpm err, reason: {}", LogSafe(copied.error().what()));
      return copied;
    }
  }
  (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusUnzip, row.SrpmName);
  if (!row.KojiAddr.empty() && !row.Tag.empty()) {
    KojiUnzip(services, hook_dir, row);
  } else {
    UnpackLocally(*services.db, row, hook_dir);
  }
  return Ok();
}

}  // namespace

std::string SourceFileOf(const HookTaskList& row) {
  const std::string base = row.XflowType == "lectotype" ? Paths::LectotypeDir() : Paths::TmpSrcDir();
  return base + "/" + std::to_string(row.XflowId) + "/" + LastPathElement(row.SrpmName);
}

Status CreateTmpSrpm(const HookTaskList& row, const std::string& hook_dir) {
  if (!CreateDir(hook_dir)) return Fail(fmt::format("{} 目录路径创建失败", hook_dir));
  const std::string name = LastPathElement(row.SrpmName);
  // A name whose last element is empty ("", "x/", "..") names no file.
  if (name.empty() || !CopyFile(SourceFileOf(row), hook_dir, name)) {
    if (name.empty()) TLOG_ERROR("{} names no package file", LogSafe(row.SrpmName));
    TLOG_ERROR("复制文件失败");
    return Fail("复制文件失败");
  }
  return Ok();
}

namespace {

// With several instances, step one first claims the package's rows (an
// upstream branch's, for a clone) in one statement: of the instances that
// queued it, one prepares it and the others leave it. True when this one goes
// on. A failed claim is an error (the task is tried again; the failed mark
// then touches only rows this instance claimed).
Result<bool> ClaimForStepOne(Services& services, const Task& task) {
  Db& db = *services.db;
  if (!db.claimant().recorded() || task.claimed) return true;
  const HookTaskList& row = task.Data;
  const bool again = task.failed_attempts > 0;
  const bool clone = row.XflowType == "upstream_patch";
  Result<bool> claimed = clone ? ClaimBranchGroup(db, row.XflowId, row.Branch, again)
                               : ClaimPackageGroup(db, row.XflowId, row.SrpmName, again);
  if (!claimed) return Fail(claimed.error());
  const std::string& what = clone ? row.Branch : row.SrpmName;
  if (*claimed) {
    TLOG_INFO("step one: {} {} of workflow {} claimed by instance {}", clone ? "branch" : "package", LogSafe(what),
              row.XflowId, LogSafe(db.claimant().id));
  } else {
    TLOG_DEBUG("step one: {} of workflow {} is another instance's, skipped", LogSafe(what), row.XflowId);
  }
  return *claimed;
}

}  // namespace

// Step one for one package, without its figures.
static Status PrepareStepOne(Services& services, const Task& task) {
  const HookTaskList& row = task.Data;
  Result<bool> ours = ClaimForStepOne(services, task);
  if (!ours) return Fail(ours.error());
  if (!*ours) return Ok();
  if (NeedsNoPreparation(row.XflowType)) {
    return UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusReady, row.SrpmName);
  }
  if (row.XflowType == "upstream_patch") {
    // The clone goes on after this returns and keeps the package held in
    // step one until it ends; it stays joinable (JoinBackgroundRuns) so that
    // it never outlives the services it uses.
    RunInBackground([&services, copy = row, hold = task.hold] { CloneRepositoryByBranch(services, copy); });
    return Ok();
  }
  const std::shared_ptr<std::mutex> lock = Locks().For(row.XflowId, LastPathElement(row.SrpmName));
  std::lock_guard<std::mutex> guard(*lock);
  if (Status prepared = PreparePackage(services, row); !prepared) return prepared;
  return UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusReady, row.SrpmName);
}

namespace {

// The preparation figure's kind label.
const char* PreparationKind(const HookTaskList& row) {
  if (NeedsNoPreparation(row.XflowType)) return "none";
  if (row.XflowType == "upstream_patch") return "upstream_patch";
  if (!row.KojiAddr.empty() && !row.Tag.empty()) return "remote";
  switch (PackageKindOf(row.SrpmName, row.IsCommerce)) {
    case PackageKind::kSourceRpm:
      return "source_rpm";
    case PackageKind::kBinaryRpm:
      return "binary_rpm";
    case PackageKind::kDebian:
      return "debian";
    case PackageKind::kDebianCommercial:
      return "debian_commercial";
  }
  return "other";
}

}  // namespace

Status processHookTask(Services& services, const Task& task) {
  const auto started = std::chrono::steady_clock::now();
  Status prepared = PrepareStepOne(services, task);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Metrics().Observe("trel_hook_preparation_duration_seconds",
                    {{"kind", PreparationKind(task.Data)}, {"outcome", prepared ? "ok" : "failed"}}, seconds);
  return prepared;
}

}  // namespace trel

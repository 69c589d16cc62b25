#include "pipeline/init_hook.h"

#include "core/leftovers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "exec/child_records.h"
#include "exec/execute.h"
#include "pipeline/koji_load.h"
#include "store/hook_task.h"

namespace trel {

void PrepareHookServices(Services& services, StepOperations ops, const HookServiceOptions& options) {
  services.koji_load = std::make_shared<KojiLoadTable>();
  services.http = std::make_shared<HttpClient>(options.http);
  services.tasks = NewTaskSystem(options.step1_workers, options.step2_workers, std::move(ops), services.koji_load,
                                 options.tasks);
}

void startQAXSafed(std::chrono::seconds limit) {
  CmdOptions options;
  options.Name = Paths::QaxDir() + "/qaxsafed";
  CommandOutput run = ExecuteWithTimeout(options, limit);
  // A failed start is only logged; start-up goes on without the daemon.
  if (run.error) TLOG_ERROR("start qaxSafed err, reason: {}", *run.error);
}

void RestartUnfinishedHookTask(Db& db) {
  // A failed read has logged itself and leaves those rows as they are. A
  // row cut short for the second time ends failed instead (logged).
  const std::vector<int64_t> running = SelectRunningTask(db).value_or(std::vector<int64_t>{});
  (void)CountRunsCutShort(db, running);
  if (Status s = UpdateStatusByIds(db, running, kStatusReady, kStatusRunning); !s) {
    TLOG_ERROR("UpdateStatusByIds err, reason: {}", s.error());
  }
  if (Status s = UpdateStatusByIds(db, SelectUnzipTask(db).value_or(std::vector<int64_t>{}), kStatusOpen,
                                     kStatusUnzip); !s) {
    TLOG_ERROR("UpdateStatusByIds err, reason: {}", s.error());
  }
}

void SweepLeftovers(const Services& services) {
  const std::string children = Paths::RunDir() + "/children";
  if (Status recording = RecordChildrenIn(children); !recording) {
    TLOG_WARN("the programs this run starts are not recorded (a restart after a kill cannot end them): {}",
              recording.error());
  }
  const EndedChildren ended = EndChildrenOfDeadInstances(children);
  if (ended.groups > 0) {
    TLOG_WARN("ended {} process group(s) that a killed run of the service left running", ended.groups);
  }
  // Files of older runs elsewhere: uploads spooled beside the hook
  // directories (by older versions) or in the spool of an instance that
  // runs no more, report downloads in the report directories.
  int parts = RemoveStaleParts(Paths::HookRoot(), ".upload-", 0, kStalePartAge);
  parts += RemoveStaleParts(Paths::HookRoot() + "/.uploads", ".upload-", 1, kStalePartAge);
  for (const std::string& dir : {Paths::LicenseReportDir(), Paths::CompatibilityReportDir()}) {
    parts += RemoveStaleParts(dir, ".answer-", 3, kStalePartAge);
  }
  if (parts > 0) TLOG_INFO("removed {} stale .part file(s)", parts);
}

void EmptyUploadSpool(const Services& services) {
  const int spooled = EmptySpool(Paths::UploadSpoolDir(services.settings.cluster.INSTANCE_ID));
  if (spooled > 0) TLOG_INFO("removed {} partial upload(s) a killed run left in its spool", spooled);
}

}  // namespace trel

#include "pipeline/init_hook.h"

#include "core/logger.h"
#include "core/paths.h"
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
  if (run.error) TLOG_ERROR("start qaxSafed err, reason: {}", *run.error);
}

void RestartUnfinishedHookTask(Db& db) {
  // A failed read has logged itself and leaves those rows as they are.
  if (Status s = UpdateStatusByIds(db, SelectRunningTask(db).value_or(std::vector<int64_t>{}), kStatusReady,
                                     kStatusRunning); !s) {
    TLOG_ERROR("UpdateStatusByIds err, reason: {}", s.error());
  }
  if (Status s = UpdateStatusByIds(db, SelectUnzipTask(db).value_or(std::vector<int64_t>{}), kStatusOpen,
                                     kStatusUnzip); !s) {
    TLOG_ERROR("UpdateStatusByIds err, reason: {}", s.error());
  }
}

}  // namespace trel

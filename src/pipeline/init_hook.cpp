#include "pipeline/init_hook.h"

#include "core/logger.h"
#include "core/paths.h"
#include "exec/execute.h"
#include "pipeline/instance.h"
#include "pipeline/koji_load.h"
#include "pipeline/license_token.h"
#include "store/hook_task.h"

namespace trel {

void PrepareHookServices(Services& services, StepOperations ops, const HookServiceOptions& options) {
  services.koji_load = std::make_shared<KojiLoadTable>();
  services.http = std::make_shared<HttpClient>(options.http);
  services.license_token = std::make_shared<LicenseToken>();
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

void InitHook(Services& services) {
  services.koji_load->MarkMade();                          // 1. the build-farm load table
  const HttpClient& http = *services.http;                 // 2. sharedHttpClient, built with its policy
  startQAXSafed();                                         // 3.
  services.license_token->Set(                             // 4.
      GetLicenseToken(services.settings.hook, http, services.license_token->Get()));
  services.instance = JoinInstances(services);             //    alone, or one of several instances
  if (services.instance) {                                 // 5. with others: only rows no live one holds
    services.instance->RecoverAtStart(*services.db, *services.tasks);
  } else {
    RestartUnfinishedHookTask(*services.db);
  }
  services.tasks->Start();                                 // 6. 100 + 800 workers
  if (services.instance) services.instance->StartHeartbeat(*services.tasks);
}

}  // namespace trel

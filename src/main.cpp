// trel-hook: start-up in its fixed order, then serve HTTP for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "api/server.h"
#include "checks/check_table.h"
#include "core/job_file.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "pipeline/deliver.h"
#include "pipeline/init_hook.h"
#include "pipeline/job_watch.h"
#include "pipeline/process_hook_task.h"
#include "pipeline/scheduler.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "store/hook_task.h"

namespace {

// The work of the two stages, as the task system's workers call it.
trel::StepOperations ServiceSteps(trel::Services& services, const trel::CheckTable& checks) {
  trel::StepOperations ops;
  ops.step_one = [&services](const trel::Task& task) { return trel::processHookTask(services, task); };
  ops.step_two = [&services, lookup = checks.Lookup()](const trel::Task& task) {
    return trel::deliverSingleTask(*services.db, lookup, task);
  };
  ops.mark_group_failed = [&services](const trel::HookTaskList& row) {
    (void)trel::UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, trel::kStatusFailed, row.SrpmName);
  };
  return ops;
}

}  // namespace

int main() {
  // Each line the service prints appears at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);

  // Lives for the whole process: the scheduler, the job-file watch, the
  // task system and the HTTP handlers all refer to it.
  static trel::Services services;

  // 1. Settings.
  services.settings = trel::InitConfig(trel::Paths::ConfigIni());
  // 2. Logger (an unknown level stops start-up).
  if (!trel::InitLogger(services.settings.log, trel::Paths::LogDir())) return 1;
  // 3. Database pool (a failed connection ends the process).
  services.db = trel::InitDb(services.settings.pgsql);
  // 4. Scheduled-job file.
  const trel::JobFile jobs = trel::InitYamlConfig(trel::Paths::ConfigYaml());
  services.compatibility_jump = jobs.compatibility_jump;

  // The task system and the load table exist (inert) before any job can
  // fire; jobs skip their run until InitHook has made and started them.
  static trel::CheckTable checks(services);
  trel::PrepareHookServices(services, ServiceSteps(services, checks));

  // 5. Scheduled jobs and the watch of the job file.
  static trel::Scheduler scheduler;
  auto corn = trel::InitCornTask(services, scheduler, jobs, trel::Paths::ConfigYaml(), jobs.read);
  if (!corn) {
    std::cerr << corn.error().what() << std::endl;
    return 1;
  }
  static trel::CornTaskRuntime corn_runtime = std::move(*corn);

  // 6. Build-farm load table, HTTP client, virus-scanner daemon, licence
  //    login, start-up recovery, task system started.
  trel::InitHook(services);

  // 7. HTTP API on all interfaces, for the life of the process.
  trel::RunHttpServer(services);
  return 0;
}

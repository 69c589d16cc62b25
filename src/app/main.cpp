// trel-hook: start-up in its fixed order, then serve HTTP for the life of the process.
// Every failure that ends start-up goes through ExitProcess: the scheduler,
// the job-file watch and the task system may already have threads, and a
// return from main would run the static destructors that wait for them.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "api/server.h"
#include "api/snowflake.h"
#include "checks/check_table.h"
#include "app/check_host.h"
#include "app/isolated_preparation.h"
#include "app/step_operations.h"
#include "core/exit_process.h"
#include "core/job_file.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "app/service_jobs.h"
#include "app/start_up.h"
#include "pipeline/git_source.h"
#include "pipeline/init_sandbox.h"
#include "pipeline/job_watch.h"
#include "pipeline/scheduler.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "pkg/pack_info.h"

namespace {

// Every check run holds a few descriptors (its pipes) while it runs, 800 at
// once: the soft limit on open files goes up towards the hard one (a shell's
// usual 1,024 is too few), but not past the 65,536 the unit gives, which the
// programs the service starts inherit (some close every descriptor up to
// their limit).
void RaiseOpenFileLimit() {
  constexpr rlim_t kEnough = 65536;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? kEnough : std::min(files.rlim_max, kEnough);
  if (files.rlim_cur >= wanted) return;
  files.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main() {
  trel::BecomeCheckHostIfAsked();
  // Each line the service prints appears at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  RaiseOpenFileLimit();

  // Lives for the whole process: the scheduler, the job-file watch, the
  // task system and the HTTP handlers all refer to it.
  static trel::Services services;

  trel::InitRpmLibrary();  // RPM header reading from any worker thread

  // 1. Settings.
  services.settings = trel::InitConfig(trel::Paths::ConfigIni());
  //    The check hosts, started while the process has its only thread: every
  //    check run is a process one of them forks (app/check_host.h).
  auto host = trel::CheckHost::Start();
  if (!host) {
    std::cerr << host.error().what() << std::endl;
    trel::ExitProcess(1);
  }
  static const std::shared_ptr<trel::CheckHost> check_host = *host;
  //    Preparation's header reads and payload extractions run there too.
  trel::IsolatePreparation(*check_host, services.settings);
  // 2. Logger (an unknown level stops start-up).
  if (!trel::InitLogger(services.settings.log, trel::Paths::LogDir())) trel::ExitProcess(1);
  //    The upload id generator on this instance's node (a bad node ends start-up).
  trel::InitIdGenerator(services.settings.cluster.ID_NODE);
  //    The sandbox for package preparation (one trivial run; the mode is logged).
  trel::InitSandbox(services.settings.sandbox);
  //    Which hosts the git accounts may go to (a warning when any host may ask).
  trel::WarnIfGerritAccountOpenToAnyHost(services.settings.git);
  // 3. Database pool (a failed connection ends the process).
  services.db = trel::InitDb(services.settings.pgsql);
  // 4. Scheduled-job file.
  const trel::JobFile jobs = trel::InitYamlConfig(trel::Paths::ConfigYaml());
  services.compatibility_jump = jobs.compatibility_jump;

  // The task system and the load table exist (inert) before any job can
  // fire; jobs skip their run until InitHook has made and started them.
  static trel::CheckTable checks(services);
  trel::PrepareServices(services, trel::ServiceStepOperations(services, checks, check_host.get()));

  // 5. Scheduled jobs and the watch of the job file.
  static trel::Scheduler scheduler;
  auto corn = trel::InitCornTask(services, scheduler, jobs, trel::Paths::ConfigYaml(), jobs.read, trel::FindServiceJob);
  if (!corn) {
    std::cerr << corn.error().what() << std::endl;
    trel::ExitProcess(1);
  }
  static trel::CornTaskRuntime corn_runtime = std::move(*corn);

  // 6. Build-farm load table, HTTP client, virus-scanner daemon, licence
  //    login, start-up recovery, task system started.
  trel::InitHook(services);

  // 7. HTTP API on all interfaces, for the life of the process.
  trel::RunHttpServer(services);
  return 0;
}

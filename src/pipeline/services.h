#pragma once
// What main builds once and hands to the parts that need it. Tests build
// their own. The members below "Made by InitHook" are built, inert, by
// PrepareHookServices (pipeline/init_hook.h) before the scheduler starts, so
// they never change while jobs run; InitHook then makes the load table
// usable and starts the task system, and a scheduled job that needs either
// skips its run until then.

#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "koji/task_timing.h"
#include "pipeline/job_runs.h"

namespace trel {

class Db;              // store/db.h

class HttpClient;      // net/http_client.h
class TaskSystem;      // pipeline/task_system.h
class KojiLoadTable;   // pipeline/koji_load.h
class LicenseToken;    // checks/license/license_token.h (made by start-up)
class Instance;        // pipeline/instance.h

struct Services {
  Settings settings;
  std::shared_ptr<Db> db;
  std::vector<std::string> compatibility_jump;  // from the job file, fixed after start
  KojiTaskTiming koji_timing;                   // preparation tasks on the build farm (tests shorten it)
  std::shared_ptr<JobRuns> job_runs = std::make_shared<JobRuns>();  // scheduled jobs' intervals and last runs

  // Made by InitHook.
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<KojiLoadTable> koji_load;
  std::shared_ptr<LicenseToken> license_token;
  std::shared_ptr<TaskSystem> tasks;
  // With several instances on the database: this one (its heartbeat job
  // uses the members above, so it is declared, and ends, last). Null for the
  // only instance.
  std::shared_ptr<Instance> instance;
};

}  // namespace trel

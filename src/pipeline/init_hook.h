#pragma once
// Start-up step 6 and what it needs.
//
// main calls PrepareHookServices before the scheduler starts: it builds the
// load table, the shared HTTP client, the token holder and the task system,
// none of which has any outside effect yet (no thread, no connection). Jobs
// that fire before InitHook skip their run while the load table is not made
// and the task system not started (see jobs.h). InitHook then does, in
// order: make the load table, (the shared HTTP client is ready), start the
// QAX daemon, log in to the licence service, put unfinished rows back, start
// the task system.

#include <chrono>
#include <cstdint>

#include "net/http_client.h"
#include "pipeline/services.h"
#include "pipeline/task_system.h"

namespace trel {

struct HookServiceOptions {
  int64_t step1_workers = 100;
  int64_t step2_workers = 800;
  HttpClient::Options http;  // the service's retry policy by default
  TaskSystemOptions tasks;
};

// Builds services.koji_load, .http, .license_token and .tasks (not started).
void PrepareHookServices(Services& services, StepOperations ops, const HookServiceOptions& options = {});

// Runs /opt/files/hook/qaxsafe/qaxsafed (no arguments) and waits for it;
// output discarded. A failure logs "start qaxSafed err, reason: %s".
// The program only starts the scanner's background service and returns; a
// limit of `limit` keeps a starter that never returns from holding start-up
// for ever.
void startQAXSafed(std::chrono::seconds limit = std::chrono::seconds(600));

// Rows left running go back to ready, rows left unzip back to open; each
// failed update logs "UpdateStatusByIds err, reason: %s". A row left running
// for the second time ends failed instead (CountRunsCutShort, store/hook_task.h).
void RestartUnfinishedHookTask(Db& db);

void InitHook(Services& services);

}  // namespace trel

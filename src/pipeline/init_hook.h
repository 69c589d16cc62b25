#pragma once
// What start-up step 6 (InitHook, app/start_up.h) needs of the pipeline.
//
// Before the scheduler starts, start-up calls PrepareHookServices: it builds
// the load table, the shared HTTP client and the task system, none of which
// has any outside effect yet (no thread, no connection). Jobs that fire
// before InitHook skip their run while the load table is not made and the
// task system not started (see jobs.h).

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

// Builds services.koji_load, .http and .tasks (not started).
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

// What a killed run of this instance left behind, before anything new runs:
// the programs it had started (their process groups, recorded from now on
// under Paths::RunDir()/children; see exec/child_records.h) are killed, and
// every ".part" file beside the hook directories, in other instances' upload
// spools and in the report directories that nobody wrote to for
// kStalePartAge is removed. Each kind
// that found something is logged with its count.
void SweepLeftovers(const Services& services);
inline constexpr std::chrono::hours kStalePartAge{1};

// Empties this instance's upload spool (Paths::UploadSpoolDir). InitHook does
// it once the instance has joined, when no other live instance can hold its
// id, and before the API takes uploads.
void EmptyUploadSpool(const Services& services);

}  // namespace trel

#pragma once
// The pipeline's scheduled jobs, their registration (jobInfoMap) and the
// helpers they share. The licence login's refresh is a job of the licence
// family; start-up adds it to the names a job file may use (app/service_jobs.h).
//
// Jobs run before InitHook has finished: the task system and the load table
// are built (inert) before the scheduler starts, and a job that needs one of
// them skips its run until InitHook has made it (the load table) or started
// it (the task system).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/job_file.h"
#include "pipeline/job_runs.h"
#include "pipeline/scheduler.h"
#include "pipeline/services.h"
#include "store/db.h"

namespace trel {

// How long after a row timed out its workflow's directory is still looked
// after: every row left unfinished then is itself cancelled two hours after
// its last change, so its workflow is idle well within this.
inline constexpr std::chrono::hours kTimedOutDirectoryWindow{7 * 24};

// CornTask: the operations a job name in the YAML file may name.
namespace corn_task {
void HookUnzipTask(Services& services);
void HookDeliverTask(Services& services);
// Cancels rows unchanged for two hours. A timed-out row's working directory
// is its workflow's hook directory (/opt/files/trel/hook/<xflow id>): step
// one names every directory it makes after the workflow, never after a row.
// That directory is removed only when no row of the workflow is still open,
// unzip, ready or running and step one holds none of its packages (a retry),
// so a time-out never takes the files from under work in progress. Every run
// looks at the workflows with a row timed out within kTimedOutDirectoryWindow,
// so the directory goes at the first run after the workflow's last row
// finished, whether that was before or after its rows timed out. Each removal
// runs on a thread of its own.
void HookTimeOutTask(Services& services);
void GetKojiPlatformStats(Services& services);
void GetWorkerStats(Services& services);
}  // namespace corn_task

// `job` bound to `services`: each run is noted under `name` (Services::job_runs).
std::function<void()> BindCornTask(Services& services, const std::string& name, void (*job)(Services&));

// The pipeline's job a name (exact, case-sensitive) names, bound to
// `services`; empty when there is none.
std::function<void()> FindCornTask(Services& services, const std::string& name);

// Where a registry finds the job a name names (FindCornTask, or a lookup that
// knows more names).
using CornTaskLookup = std::function<std::function<void()>(Services&, const std::string&)>;

// 1 for a lectotype workflow of user 527, else 2 (also for a workflow with no
// trel_xflow row). A failed read is returned: the feeder logs it and leaves
// the row for its next run (the process never ends over it).
Result<int64_t> DeterminePriority(Db& db, int64_t xflow_id);

// Renames `path` to path + CreateRandStr(10), then removes the renamed tree.
// A missing path is no error and logs nothing; a failed rename is returned.
Status delTmpPath(const std::string& path);

// One registered job.
struct JobInfo {
  std::string TaskName;
  std::function<void()> TaskFunc;
  std::string TaskTime;
  int CornTaskId = 0;
};

// jobInfoMap and the scheduler it registers with.
class CornTaskRegistry {
 public:
  explicit CornTaskRegistry(Scheduler& scheduler, CornTaskLookup find = FindCornTask)
      : scheduler_(scheduler), find_(std::move(find)) {}

  // Start-up: every record must name a job ("method %s not found" is logged
  // and the error "cornTaskJob corn is nil, method %s not found" returned
  // otherwise, before anything is registered); a later record of the same
  // name replaces an earlier one; then each entry is scheduled
  // "@every <JobTime>" (an interval that does not parse gives entry 0: that
  // job never runs).
  Status Register(Services& services, const std::vector<CornJob>& jobs);

  // Reload: each record whose name is registered and whose interval changed
  // is printed ("任务 %s 的 job_time 已更改为: %s\n") and rescheduled. Names
  // not registered at start are ignored; missing jobs keep running.
  void Reload(const std::vector<CornJob>& jobs);

  std::map<std::string, JobInfo> Snapshot() const;
  Scheduler& scheduler() { return scheduler_; }

 private:
  void NoteInterval(const std::string& name, const std::string& job_time);

  Scheduler& scheduler_;
  CornTaskLookup find_;
  std::shared_ptr<JobRuns> job_runs_;
  mutable std::mutex mutex_;
  std::map<std::string, JobInfo> jobInfoMap_;
};

}  // namespace trel

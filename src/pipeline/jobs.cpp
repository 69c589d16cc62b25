/*
 * Turns the job names of the job file into functions the scheduler runs, and holds the jobs
 * themselves. A lookup binds a name to a closure that runs its job and then notes the run; the
 * registry schedules these closures and swaps their entries when a reload brings other intervals.
 * Two jobs move database rows into the two steps of the task system, one cancels stale rows and
 * clears directories, and two measure or print load figures. The closures hold Services by
 * reference, so it must outlive every scheduled entry.
 */
#include "pipeline/jobs.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/paths.h"
#include "core/run_set.h"
#include "net/http_client.h"
#include "pipeline/instance.h"
#include "pipeline/koji_load.h"
#include "pipeline/task_system.h"
#include "pkg/rand_str.h"
#include "store/hook_task.h"
#include "store/hook_workdir.h"
#include "store/instances.h"
#include "store/xflow.h"

namespace trel {
namespace fs = std::filesystem;

namespace {

bool TasksStarted(const Services& services) { return services.tasks && services.tasks->Started(); }
bool LoadTableMade(const Services& services) { return services.koji_load && services.koji_load->Made(); }

// Puts the interval text behind "@every ", so "30s" becomes "@every 30s". A refused text gives 0,
// which the registry reads as "no entry to remove".
int Schedule(Scheduler& scheduler, const std::string& time, const std::function<void()>& fn) {
  Result<Scheduler::EntryId> id = scheduler.Add("@every " + time, fn);
  return id ? *id : 0;
}

}  // namespace

namespace corn_task {

void HookUnzipTask(Services& services) {
  if (!TasksStarted(services)) {
    TLOG_DEBUG("HookUnzipTask: task system not started yet, run skipped");
    return;
  }
  Result<std::vector<HookTaskList>> rows = GetStatusIsOpen(*services.db);
  if (!rows) {
    TLOG_ERROR("GetStatusIsOpen err, reason {}", rows.error());
    return;
  }
  if (rows->empty()) {
    TLOG_INFO("No hook task open.");
    return;
  }
  for (HookTaskList& row : *rows) {
    Result<int64_t> priority = DeterminePriority(*services.db, row.XflowId);
    if (!priority) {
      // The row stays open: the next run reads it again.
      TLOG_ERROR("{}", Plain("DeterminePriority err, reason: ", priority.error()));
      continue;
    }
    Task task;
    // Step one's task carries the workflow's id, so two packages of one workflow share it; the
    // tasks of step two carry the row's id.
    task.ID = row.XflowId;
    task.Priority = *priority;
    // Moved last, because the priority and the id are read from the row first.
    task.Data = std::move(row);
    services.tasks->AddTask(std::move(task));
  }
}

void HookDeliverTask(Services& services) {
  if (!TasksStarted(services)) {
    TLOG_DEBUG("HookDeliverTask: task system not started yet, run skipped");
    return;
  }
  Result<std::vector<HookTaskList>> rows = GetStatusIsReady(*services.db);
  if (!rows) {
    TLOG_ERROR("{}", Plain("GetStatusIsReady error, reason: ", rows.error()));
    return;
  }
  if (rows->empty()) {
    TLOG_INFO("No hook task ready.");
    return;
  }
  std::vector<Task> batch;
  batch.reserve(rows->size());
  for (HookTaskList& row : *rows) {
    Task task;
    // Read before the move below empties the row; a row without an id gives 0.
    task.ID = row.Id.value_or(0);
    task.Step2Data = std::move(row);
    batch.push_back(std::move(task));
  }
  services.tasks->EnqueueStep2Batch(std::move(batch));
}

// Cancelling comes before the query for idle workflows, so rows timed out in this very run already
// count. Any failed query ends the run before a directory is touched.
void HookTimeOutTask(Services& services) {
  Result<std::vector<int64_t>> ids = UpdateTimeOutHookTask(*services.db);
  if (!ids) {
    TLOG_ERROR("{}", Plain("GetTimeOutHookTask error, reason: ", ids.error()));
    return;
  }
  // Also when nothing timed out in this run: a workflow whose rows timed out
  // earlier loses its directory once its last row has finished.
  Result<std::vector<int64_t>> idle = GetIdleTimedOutXflowIds(*services.db, kTimedOutDirectoryWindow);
  if (!idle) {
    TLOG_ERROR("{}", Plain("GetIdleTimedOutXflowIds error, reason: ", idle.error()));
    return;
  }
  // With several instances, the workflows the others work in now.
  std::set<int64_t> busy_elsewhere;
  if (services.instance) {
    Result<std::vector<int64_t>> busy =
        BusyXflowsOfOthers(*services.db, services.instance->entry().id, services.instance->entry().lease);
    if (!busy) {
      TLOG_ERROR("{}", Plain("BusyXflowsOfOthers error, reason: ", busy.error()));
      // Without this list a directory in use at another instance could be removed, so the run
      // gives up and leaves the work to a later one.
      return;
    }
    busy_elsewhere.insert(busy->begin(), busy->end());
  }
  for (int64_t xflow_id : *idle) {
    // A package of the workflow that step one is trying again, or a check
    // still running on one of its rows, here or at another instance, keeps
    // it.
    if (services.tasks && services.tasks->HoldsWorkflow(xflow_id)) continue;
    if (busy_elsewhere.contains(xflow_id)) continue;
    std::string dir = Paths::HookDir(xflow_id);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    try {
      // The path is captured by copy because the thread can outlive this loop pass. A thread that
      // fails to start leaves the directory in place and the loop goes on.
      RunInBackground([dir] { (void)delTmpPath(dir); });
    } catch (const std::exception& e) {
      TLOG_ERROR("{}", Line("removal of", dir, "not started:", e.what()));
    }
  }
}

void GetKojiPlatformStats(Services& services) {
  if (!LoadTableMade(services)) {
    TLOG_DEBUG("GetKojiPlatformStats: load table not made yet, run skipped");
    return;
  }
  trel::GetKojiPlatformStats(services.settings.koji, *services.db, *services.koji_load);
}

void GetWorkerStats(Services& services) {
  if (!TasksStarted(services)) {
    TLOG_DEBUG("GetWorkerStats: task system not started yet, run skipped");
    return;
  }
  const auto s = services.tasks->Stats();
  TLOG_INFO(
      "系统统计 - 总任务:{}, 完成步骤一:{}, 完成步骤二:{}, 失败步骤一:{}, 失败步骤二:{}, 限流:{}, 步骤一队列:{}, "
      "步骤二队列:{}",
      s.at("total_tasks"), s.at("processed_step1"), s.at("processed_step2"), s.at("failed_step1"),
      s.at("failed_step2"), s.at("rate_limited"), s.at("step1_queue"), s.at("step2_queue"));
  // The counters above are printed even while the load table is not made; only the lines per hub
  // are left out.
  if (!LoadTableMade(services)) return;
  for (const auto& [hub, load] : services.koji_load->Entries()) {
    TLOG_INFO("{} koji平台当前负载为：{}", hub, ShortestDecimal(load));
  }
}

}  // namespace corn_task

// The run is noted after the job returns, so a run the job skipped counts too, while one that
// throws does not. The name is copied into the closure.
std::function<void()> BindCornTask(Services& services, const std::string& name, void (*job)(Services&)) {
  return [job, &services, name] {
    job(services);
    if (services.job_runs) services.job_runs->Ran(name);
  };
}

std::function<void()> FindCornTask(Services& services, const std::string& name) {
  using Job = void (*)(Services&);
  static const std::map<std::string, Job> kJobs = {
      {"HookUnzipTask", corn_task::HookUnzipTask},
      {"HookDeliverTask", corn_task::HookDeliverTask},
      {"HookTimeOutTask", corn_task::HookTimeOutTask},
      {"GetKojiPlatformStats", corn_task::GetKojiPlatformStats},
      {"GetWorkerStats", corn_task::GetWorkerStats},
  };
  auto it = kJobs.find(name);
  // The empty function is how Register learns that a name is unknown.
  if (it == kJobs.end()) return {};
  return BindCornTask(services, name, it->second);
}

Result<int64_t> DeterminePriority(Db& db, int64_t xflow_id) {
  Result<XflowUserAndType> xflow = GetUserIdAndTypeByXflowId(db, xflow_id);
  if (!xflow) return Fail(xflow.error());
  return xflow->Type == "lectotype" && xflow->UserId == 527 ? 1 : 2;
}

// Renaming first frees the path in one step, so a new tree can take the name while the old one is
// still being deleted. Only a failed rename is returned as an error, so Ok does not prove that the
// files are gone.
Status delTmpPath(const std::string& path) {
  try {
    const std::string suffix = CreateRandStr(10);
    std::error_code ec;
    // Looks at a link itself, not its target, so a dangling link is still renamed and removed.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) return Ok();

    const std::string renamed = path + suffix;
    fs::rename(path, renamed, ec);
    if (ec) {
      Error err(fmt::format("rename {} {}: {}", path, renamed, ec.message()));
      TLOG_ERROR("{}", Plain("Error renaming folder:", err));
      return Fail(err);
    }
    TLOG_INFO("Folder renamed successfully");

    fs::remove_all(renamed, ec);
    if (ec) {
      TLOG_INFO("{}", Plain("Error deleting folder:", Error(fmt::format("unlinkat {}: {}", renamed, ec.message()))));
    } else {
      TLOG_INFO("{}", Line("Folder deleted successfully", renamed));
    }
    return Ok();
  } catch (const std::exception& e) {
    TLOG_ERROR("{}", Line("preHook panic，reason：", e.what()));
    return Ok();
  }
}

// Works in two passes: all names are resolved first, so an unknown name in the last record leaves
// nothing scheduled.
Status CornTaskRegistry::Register(Services& services, const std::vector<CornJob>& jobs) {
  std::map<std::string, JobInfo> found;
  for (const CornJob& job : jobs) {
    std::function<void()> fn = find_ ? find_(services, job.JobName) : nullptr;
    if (!fn) {
      TLOG_ERROR("method {} not found", job.JobName);
      return Fail(fmt::format("cornTaskJob corn is nil, method {} not found", job.JobName));
    }
    // Collecting by name before scheduling keeps duplicates to one entry: records of 10s and then
    // 30s for one job schedule only the 30s.
    found[job.JobName] = JobInfo{job.JobName, std::move(fn), job.JobTime, 0};
  }
  std::lock_guard lock(mutex_);
  // Must be set before the loop, since NoteInterval does nothing without it.
  job_runs_ = services.job_runs;
  for (auto& [name, info] : found) {
    info.CornTaskId = Schedule(scheduler_, info.TaskTime, info.TaskFunc);
    NoteInterval(name, info.TaskTime);
    jobInfoMap_[name] = std::move(info);
  }
  return Ok();
}

void CornTaskRegistry::Reload(const std::vector<CornJob>& jobs) {
  std::lock_guard lock(mutex_);
  for (const CornJob& job : jobs) {
    auto it = jobInfoMap_.find(job.JobName);
    // Intervals are compared as text, so "60s" changed to "1m" is rescheduled although the length
    // is the same.
    if (it == jobInfoMap_.end() || it->second.TaskTime == job.JobTime) continue;
    const std::string line = fmt::format("任务 {} 的 job_time 已更改为: {}\n", job.JobName, job.JobTime);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    JobInfo& info = it->second;
    // The old entry goes before the new one is added, otherwise the job would run on both
    // intervals.
    if (info.CornTaskId != 0) scheduler_.Remove(info.CornTaskId);
    info.CornTaskId = Schedule(scheduler_, job.JobTime, info.TaskFunc);
    // Stored even when the new text was refused: the job then stays unscheduled until a reload
    // brings a different text.
    info.TaskTime = job.JobTime;
    NoteInterval(job.JobName, job.JobTime);
  }
}

// Both callers hold mutex_. An interval that does not parse, or is zero or negative, is noted as
// no interval.
void CornTaskRegistry::NoteInterval(const std::string& name, const std::string& job_time) {
  if (!job_runs_) return;
  Result<std::chrono::nanoseconds> interval = ParseDuration(job_time);
  job_runs_->SetInterval(name, interval && interval->count() > 0 ? std::optional(*interval) : std::nullopt);
}

// Returns a copy made under the lock, so the caller can read it while a reload runs; the copied
// functions still refer to the same Services.
std::map<std::string, JobInfo> CornTaskRegistry::Snapshot() const {
  std::lock_guard lock(mutex_);
  return jobInfoMap_;
}

}  // namespace trel

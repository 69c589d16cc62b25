/*
 * Keeps per-job run times and intervals under one lock; whichever call names a job first creates
 * its entry.
 */
#include "pipeline/job_runs.h"

namespace trel {

void JobRuns::SetInterval(const std::string& name, std::optional<std::chrono::nanoseconds> interval) {
  std::lock_guard<std::mutex> lock(mu_);
  jobs_[name].interval = interval;
}

void JobRuns::Ran(const std::string& name) {
  // Taken before the lock, so waiting does not shift the time.
  const TimePoint now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  jobs_[name].last_run = now;
}

std::map<std::string, JobRuns::Job> JobRuns::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_;
}

}  // namespace trel

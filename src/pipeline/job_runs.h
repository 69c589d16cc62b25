#pragma once
// When each scheduled job last ran, and how often it is meant to: for the
// operator's figures and for the health answer.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace trel {

class JobRuns {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Job {
    std::optional<std::chrono::nanoseconds> interval;  // none: not scheduled, or an interval that does not parse
    std::optional<TimePoint> last_run;                  // end of the latest run
  };

  JobRuns() : started_(std::chrono::system_clock::now()) {}
  void SetInterval(const std::string& name, std::optional<std::chrono::nanoseconds> interval);
  void Ran(const std::string& name);
  std::map<std::string, Job> Snapshot() const;
  TimePoint started() const { return started_; }

 private:
  const TimePoint started_;
  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;
};

}  // namespace trel

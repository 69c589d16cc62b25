#pragma once
// The checks of the table as step two runs them in the service: each run in
// a process of its own, started by the check host (app/check_host.h). A run
// whose process ends without its result, by a signal or at one of its
// limits, ends its row failed / 执行失败 with the reason, and an error line
// names the row and the check; the worker and every other run go on.
//
//   "check ended by signal 11"
//   "over its memory limit of 8192 MiB"
//   "over its CPU-time limit of 7200 s"
//   "over its time limit of 7200 s"
//   "check ended without a result (exit status 1)"
//
// When the check host itself has ended, no check can run any more: the
// service logs it and ends (its unit starts it again, with a new host).

#include <map>
#include <string>
#include <string_view>

#include "app/check_host.h"
#include "pipeline/deliver.h"
#include "pipeline/services.h"

namespace trel {

// Why a run did not end with its result, as its row's hook_details say;
// `subject` names what ran ("check ended by signal 11").
std::string CutShortReason(const RunEnd& end, const CheckLimits& limits, std::string_view subject = "check");

// A log line a run's process sent, written to the service's log.
void LogRunLine(const RunLogLine& line);

// Runs the check `name` (of the table, or registered with
// RegisterHostedCheck) on `param` through `host`, with the services'
// settings, database, hook tree and licence token of the moment.
CheckResult RunIsolated(const CheckHost& host, std::string_view name, const HookParam& param, Services& services);

class IsolatedChecks {
 public:
  // `host` and `services` must outlive the table.
  IsolatedChecks(const CheckHost& host, Services& services);
  IsolatedChecks(const IsolatedChecks&) = delete;
  IsolatedChecks& operator=(const IsolatedChecks&) = delete;

  const CheckFn* Find(std::string_view hook_id) const;
  CheckLookup Lookup() const;

  // One check bound the same way (a check only a test registered).
  static CheckFn Bind(const CheckHost& host, std::string name, Services& services);

 private:
  std::map<std::string, CheckFn, std::less<>> checks_;
};

}  // namespace trel

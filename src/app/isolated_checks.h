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

#include <memory>
#include <string>
#include <string_view>

#include "app/check_host.h"
#include "checks/check_table.h"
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

// One check bound to run through `host` (a check of the table, or one only
// a test registered); `host` and `services` must outlive it.
CheckFn BindIsolated(const CheckHost& host, std::string name, Services& services);

// The check table with every check bound through `host`.
std::shared_ptr<const CheckTable> IsolatedCheckTable(const CheckHost& host, Services& services);

}  // namespace trel

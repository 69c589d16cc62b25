/*
 * Turns a check call into a run on the check host and the run's end back into a CheckResult.
 * RequestFor gathers what the run needs, CheckHost::Run blocks while LogRunLine passes on its log
 * lines, and CutShortReason words the failure when no result came. BindIsolated wraps this path as
 * a CheckFn, and IsolatedCheckTable does so for the table's entries.
 */
#include "app/isolated_checks.h"

#include <signal.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "app/check_child.h"
#include "checks/check_table.h"
#include "core/exit_process.h"
#include "core/logger.h"
#include "checks/license/license_token.h"
#include "store/db.h"
#include "store/hook_task_list.h"

namespace trel {
namespace {

CheckRequest RequestFor(std::string_view name, const HookParam& param, Services& services) {
  CheckRequest request;
  request.check = std::string(name);
  request.param = param;
  // Clears the claim in the request's copy only; the caller's row keeps its own.
  request.param.Claim.reset();
  request.settings = services.settings;
  if (services.db) request.conninfo = services.db->conninfo();
  if (const char* root = std::getenv("TREL_HOOK_ROOT")) request.hook_root = root;
  request.compatibility_jump = services.compatibility_jump;
  // Read anew for each run, so a run gets the token held at its start.
  if (services.license_token) request.license_token = services.license_token->Get();
  request.limits = CheckLimitsOf(services.settings.hook);
  return request;
}

}  // namespace

void LogRunLine(const RunLogLine& line) {
  // The text is an argument, not the format string, so braces in it are logged as they stand.
  Logger()->log(spdlog::source_loc{line.file.c_str(), line.line, line.function.c_str()}, line.level, "{}",
                line.text);
}

// SIGKILL alone does not tell who sent it, so the CPU time used decides. With a limit of 7200 s,
// signal 9 after 7200500 ms is the CPU limit; after 3000 ms it reads "check ended by signal 9".
std::string CutShortReason(const RunEnd& end, const CheckLimits& limits, std::string_view subject) {
  switch (end.how) {
    case RunEnd::How::kTimedOut:
      return fmt::format("over its time limit of {} s", limits.time_seconds);
    case RunEnd::How::kSignalled:
      // SIGXCPU at the soft limit, SIGKILL at the hard one a second later.
      if (end.code == SIGXCPU || (end.code == SIGKILL && limits.cpu_seconds > 0 &&
                                  end.cpu_ms >= limits.cpu_seconds * 1000)) {
        return fmt::format("over its CPU-time limit of {} s", limits.cpu_seconds);
      }
      return fmt::format("{} ended by signal {}", subject, end.code);
    case RunEnd::How::kExited:
      if (end.code == kExitOverMemory) return fmt::format("over its memory limit of {} MiB", limits.memory_mb);
      if (end.code == 0) return fmt::format("{} ended without a result", subject);
      return fmt::format("{} ended without a result (exit status {})", subject, end.code);
    case RunEnd::How::kHostFailed:
      break;
  }
  return fmt::format("{} could not run: {}", subject, end.host_error);
}

CheckResult RunIsolated(const CheckHost& host, std::string_view name, const HookParam& param, Services& services) {
  const CheckRequest request = RequestFor(name, param, services);
  const RunEnd end = host.Run(request, LogRunLine);
  // Exit status 0 is not enough: a process can end normally without having sent an answer.
  if (end.how == RunEnd::How::kExited && end.code == 0 && end.answer.answered) return end.answer.result;
  // Only a dead host ends the service. When the host lives but could not start the run, this row
  // alone fails.
  if (end.host_gone) {
    TLOG_ERROR("row {} check {}: {}; the service ends so that it starts again with a new one", param.Id,
               LogSafe(name), end.host_error);
    ExitProcess(1);
  }
  const std::string reason = CutShortReason(end, request.limits);
  TLOG_ERROR("check cut short: row {} check {}: {}", param.Id, LogSafe(name), reason);
  return HookResultMap{{"status", kStatusFailed}, {"hook_result", kVerdictExecFailed}, {"hook_details", reason}};
}

std::shared_ptr<const CheckTable> IsolatedCheckTable(const CheckHost& host, Services& services) {
  return std::make_shared<const CheckTable>(
      [&](const CheckEntry& entry) { return BindIsolated(host, std::string(entry.name), services); });
}

CheckFn BindIsolated(const CheckHost& host, std::string name, Services& services) {
  // The name is owned by the closure; the host and services are held by reference.
  return [&host, &services, name = std::move(name)](const HookParam& param) {
    return RunIsolated(host, name, param, services);
  };
}

}  // namespace trel

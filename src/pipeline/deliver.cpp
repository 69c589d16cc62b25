#include "pipeline/deliver.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/logger.h"
#include "core/metrics.h"
#include "store/hook_task.h"

namespace trel {
namespace {

// The check's figures and its timing line: row, check, verdict, run time.
void NoteCheckRun(int64_t id, const std::string& hook_id, const std::string& verdict,
                  std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const std::string result = verdict.empty() ? "none" : verdict;
  Metrics().Observe("trel_hook_check_duration_seconds", {{"check", hook_id}}, seconds);
  Metrics().Count("trel_hook_check_verdicts_total", {{"check", hook_id}, {"result", result}});
  TLOG_INFO("check done: row {} check {} result {} took {} ms", id, LogSafe(hook_id), LogSafe(result),
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

}  // namespace

Result<StepTwoOutcome> deliverSingleTask(Db& db, const CheckLookup& lookup, const Task& task) {
  const HookTaskList& row = task.Step2Data;
  const int64_t id = row.Id.value_or(0);

  Result<std::optional<RowClaim>> claim = UpdateHookStatusRunning(db, id);
  if (claim && !*claim) return StepTwoOutcome::kSkipped;

  const std::string start = fmt::format("start task: {}\n", id);
  std::fwrite(start.data(), 1, start.size(), stdout);
  std::fflush(stdout);
  if (!claim) {
    // Whether the row is ours is unknown: the check does not run. The row
    // stays ready, and the next feeder run queues it again.
    CheckUpdateHookResultErr("UpdateHookStatusRunning", Status(tl::unexpect, claim.error()));
    return Fail(claim.error());
  }

  HookParam param = prepareHookParam(row);
  param.Claim = std::make_shared<RowClaim>(**claim);

  const CheckFn* check = lookup ? lookup(row.HookId) : nullptr;
  if (check == nullptr || !*check) {
    // No run can ever judge it: the row ends now instead of at the time-out.
    const std::string details = fmt::format("no such check: {}", row.HookId);
    WriteHookResult(db, param, "deliverSingleTask",
                    {{"status", kStatusFailed}, {"hook_result", kVerdictExecFailed}, {"hook_details", details}});
    return Fail(fmt::format("not found {} hook method", row.HookId));
  }
  const auto started = std::chrono::steady_clock::now();
  CheckResult result;
  try {
    result = (*check)(param);
  } catch (const std::exception& e) {
    // The check's wrapper should have stopped it; never let it end the worker.
    TLOG_ERROR("{} panic，reason：{}", LogSafe(row.HookId), e.what());
  } catch (...) {
    TLOG_ERROR("{} panic，reason：{}", LogSafe(row.HookId), "unknown exception");
  }
  if (result) WriteHookResult(db, param, row.HookId, *result);
  NoteCheckRun(id, row.HookId, VerdictOf(result), std::chrono::steady_clock::now() - started);
  return StepTwoOutcome::kRan;
}

}  // namespace trel

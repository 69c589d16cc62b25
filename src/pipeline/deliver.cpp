#include "pipeline/deliver.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/logger.h"
#include "pipeline/hook_result.h"
#include "store/hook_task.h"

namespace trel {

Status deliverSingleTask(Db& db, const CheckLookup& lookup, const Task& task) {
  const HookTaskList& row = task.Step2Data;
  const int64_t id = row.Id.value_or(0);
  const std::string start = fmt::format("start task: {}\n", id);
  std::fwrite(start.data(), 1, start.size(), stdout);
  std::fflush(stdout);

  const HookParam param = prepareHookParam(row);
  Status running = UpdateHookStatusRunning(db, id);
  CheckUpdateHookResultErr("UpdateHookStatusRunning", running);

  const CheckFn* check = lookup ? lookup(row.HookId) : nullptr;
  if (check == nullptr || !*check) return Fail(fmt::format("not found {} hook method", row.HookId));
  try {
    (*check)(param);
  } catch (const std::exception& e) {
    // The check's wrapper should have stopped it; never let it end the worker.
    TLOG_ERROR("{} panic，reason：{}", LogSafe(row.HookId), e.what());
  } catch (...) {
    TLOG_ERROR("{} panic，reason：{}", LogSafe(row.HookId), "unknown exception");
  }
  return running;
}

}  // namespace trel

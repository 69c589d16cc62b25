/*
 * Builds the callbacks that the task system runs. Each refers to the services, and step two also
 * holds the check lookup, which is chosen once here: the isolated table when a host is given, the
 * plain one otherwise.
 */
#include "app/step_operations.h"

#include <memory>

#include "app/isolated_checks.h"
#include "pipeline/deliver.h"
#include "pipeline/process_hook_task.h"
#include "store/hook_task.h"

namespace trel {

StepOperations ServiceStepOperations(Services& services, const CheckTable& checks, const CheckHost* host) {
  StepOperations ops;
  ops.step_one = [&services](const Task& task) { return processHookTask(services, task); };
  if (host != nullptr) {
    std::shared_ptr<const CheckTable> isolated = IsolatedCheckTable(*host, services);
    // Capturing the shared pointer by value keeps the isolated table alive as long as the
    // operation that looks checks up in it.
    ops.step_two = [&services, isolated](const Task& task) {
      return deliverSingleTask(*services.db, isolated->Lookup(), task);
    };
  } else {
    ops.step_two = [&services, lookup = checks.Lookup()](const Task& task) {
      return deliverSingleTask(*services.db, lookup, task);
    };
  }
  ops.mark_group_failed = [&services](const HookTaskList& row) {
    (void)UpdateStatusByXflowIdAndPackageName(*services.db, row.XflowId, kStatusFailed, row.SrpmName);
  };
  return ops;
}

}  // namespace trel

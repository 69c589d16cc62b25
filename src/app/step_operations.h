#pragma once
// The step operations the service's task system runs: step one prepares the
// package (processHookTask), step two dispatches the row's check through the
// check table (deliverSingleTask), and a failed step one marks the package
// group failed. They live here, above both the pipeline and the checks, so
// that start-up can hand them to the task system.

#include "checks/check_table.h"
#include "pipeline/services.h"
#include "pipeline/task_system.h"

namespace trel {

// `services` and `checks` must outlive the operations.
StepOperations ServiceStepOperations(Services& services, const CheckTable& checks);

}  // namespace trel

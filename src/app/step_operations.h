#pragma once
// The step operations the service's task system runs: step one prepares the
// package (processHookTask), step two dispatches the row's check
// (deliverSingleTask), and a failed step one marks the package group
// failed. They live here, above both the pipeline and the checks, so that
// start-up can hand them to the task system.
//
// With a check host (the service), step two runs each check of the table in
// a process of its own (app/isolated_checks.h); without one (tests of the
// checks), on the worker thread through the check table.

#include "app/check_host.h"
#include "checks/check_table.h"
#include "pipeline/services.h"
#include "pipeline/task_system.h"

namespace trel {

// `services`, `checks` and `host` must outlive the operations.
StepOperations ServiceStepOperations(Services& services, const CheckTable& checks, const CheckHost* host = nullptr);

}  // namespace trel

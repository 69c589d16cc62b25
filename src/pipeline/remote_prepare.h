#pragma once
// Preparation that happens elsewhere: the unpack of a build-system task on the
// build farm (KojiUnzip) and the clone of an upstream-patch branch
// (CloneRepositoryByBranch).
//
// Neither is available in this build yet: each logs at error level that remote
// preparation is not available and changes no status, so the rest of step one
// goes on as usual (a build-system task's rows still become ready at the end
// of processHookTask; an upstream-patch row keeps its status).

#include <string>

#include "pipeline/services.h"
#include "store/hook_task_list.h"

namespace trel {

// Unpacks the package of a build-system task (KojiAddr and Tag set) into the
// hook directory through a build-farm task.
void KojiUnzip(Services& services, const std::string& hook_dir, const HookTaskList& row);

// Clones the row's upstream branch into the hook directory and moves the
// statuses of the branch's rows itself. Runs on a thread of its own.
void CloneRepositoryByBranch(Services& services, HookTaskList row);

}  // namespace trel

/*
 * Logs one error line naming the row and returns normally, touching neither the services nor a
 * row's status, so a caller gets no sign of failure and carries on.
 */
#include "pipeline/remote_prepare.h"

#include "core/logger.h"

namespace trel {

void KojiUnzip(Services& /*services*/, const std::string& hook_dir, const HookTaskList& row) {
  TLOG_ERROR("KojiUnzip: remote preparation is not available, package {} of workflow {} (task {}) is not unpacked into {}",
             row.SrpmName, row.XflowId, row.KojiAddr, hook_dir);
}

void CloneRepositoryByBranch(Services& /*services*/, HookTaskList row) {
  TLOG_ERROR("CloneRepositoryByBranch: remote preparation is not available, branch {} of workflow {} is not cloned",
             row.Branch, row.XflowId);
}

}  // namespace trel

#pragma once
// CloneRepositoryByBranch: step one of an upstream_patch workflow. The row
// names a repository (GerritInfo) and a branch; the branch is cloned into
// /opt/files/trel/hook/<xflow id>/<branch> (git_clone_target.h), then the rows
// of that workflow and branch become ready, or on any failure the rows of
// that workflow and package name become failed. Runs on a thread of its own.
//
// An address on the public Gitee host is cloned from the internal mirror with
// the Gitee account; which hosts get the Gerrit account is in git_source.h.
//
// Only addresses of a remote server are cloned: http://, https://, ssh:// and
// the short SSH form user@host:path. A local path or a file:// address is a
// clone failure, so that a row cannot copy the service host's own files or
// repositories into the hook directory.
//
// Never two clones of one target at once: the feeder hands the same branch
// again while its rows are still open, and a clone that finds its target (or
// a directory above or below it) being cloned returns at once and changes
// nothing; the running clone sets the statuses.

#include <string>

#include "core/settings.h"
#include "pipeline/git_source.h"
#include "pipeline/services.h"
#include "store/hook_task_list.h"

namespace trel {

void CloneRepositoryByBranch(Services& services, HookTaskList row);

// True for http://, https://, ssh:// (scheme in any case) and user@host:path.
bool IsRemoteGitAddress(const std::string& address);

}  // namespace trel

#pragma once
// Step one of the pipeline: prepare the package of one hook task row (which
// stands for its package group) in the workflow's hook directory, then mark
// the group's rows ready.
//
//   untag, binary, tagbuild, stock_import: nothing to prepare; rows ready.
//   upstream_patch: the branch clone starts on a thread of its own and sets the
//     statuses itself; returns at once.
//   any other type: copy the package into /opt/files/trel/hook/<xflow id>/
//     (not for a non-commercial Debian package, nor for tmphook, whose package
//     is already there), rows unzip, unpack (locally, or on the build farm for
//     a build-system task), rows ready. Unpack failures are only logged; a
//     failed copy or a failed final status write is returned, and the worker
//     then sets the rows failed and tries again later.

#include <string>

#include "core/error.h"
#include "pipeline/services.h"
#include "pipeline/task.h"
#include "store/hook_task_list.h"

namespace trel {

Status processHookTask(Services& services, const Task& task);

// The file the workflow system dropped for the row: the lectotype directory
// for lectotype workflows, the tmp/src directory otherwise.
std::string SourceFileOf(const HookTaskList& row);

// Copies the row's package into the hook directory: "%s 目录路径创建失败" or
// "复制文件失败" on failure.
Status CreateTmpSrpm(const HookTaskList& row, const std::string& hook_dir);

}  // namespace trel

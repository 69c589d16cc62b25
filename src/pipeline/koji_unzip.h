#pragma once
// KojiUnzip: the unpack of a build-system task's package (KojiAddr and Tag
// set) through a preparation task on the build farm, into the same layout as
// the local unpack:
//
//   <hook dir>/<base>/                the package's extracted contents and every
//                                     file downloaded from the task
//   <hook dir>/<base>/BUILD/<base>/   the task's prepared tree (.tar.gz archive)
//
// where <base> is the package file name without ".src.rpm". Steps: extract the
// package (a payload that lies in or leads into BUILD/ is refused, as for the
// local unpack), create the task (its id goes to standard output as "task id:
// <id>"), poll it until it is closed, download its results (into a directory
// of their own, then moved beside the package's files without ever replacing
// one: what the spec-reading checks judge stays as extracted), unpack the
// archive (the same safe extraction as the local unpack: nothing lands outside
// BUILD/<base>, whatever the archive holds), record <base> as the build
// subdirectory, mark the package's rows ready. Any failure is
// logged at error level and stops the unpack; the rows stay as they are (step
// one marks them ready afterwards in any case). Runs on the step-one worker's
// thread and can hold it for the whole deadline (Services::koji_timing).

#include <string>

#include "core/error.h"
#include "pipeline/services.h"
#include "store/hook_task_list.h"

namespace trel {

void KojiUnzip(Services& services, const std::string& hook_dir, const HookTaskList& row);

// The build system's base address of a task page: scheme "://" host[:port] of
// `koji_addr`, rewritten to its public form (ReplaceKojiAddr). An address
// without a scheme or a host is an error.
Result<std::string> KojiBaseAddress(const KojiSettings& koji, const std::string& koji_addr);

}  // namespace trel

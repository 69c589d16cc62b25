#pragma once
// The task page of the build that produced a package under check, which the
// compatibility check and the install test hand to other services.
//
// A stock import writes the page into the row (KojiAddr). For a tag build or
// an untag the row names only the build system that holds the tag (TagKoji)
// and the package file; the page is then found from the build system:
//   1. the build must exist there and be complete (asked without logging in);
//   2. a task id recorded for the workflow in trel_kojilist wins;
//   3. otherwise the id is read from the build information (logged in with
//      koji.KOJI_AK / KOJI_SK).
// Errors carry one of two messages, which the checks write into the row:
// "获取taskId失败" (no id found) or
// "<package> 在 <build system> 中未入库，不进行兼容性检测" (not complete there).

#include <cstdint>
#include <string>

#include "core/error.h"
#include "pipeline/hook_param.h"
#include "pipeline/services.h"

namespace trel {

// KojiAddr when set; else the address recorded on the workflow's stock
// compatibility row for the package (a failed read is passed over); else
// GetTagBuildTaskId(TagKoji, SrpmName, XflowId).
Result<std::string> GetKojiAddrTaskInfo(Services& services, const HookParam& param);

// The task page of the build of `srpm_name` on the build system at `koji_base`.
Result<std::string> GetTagBuildTaskId(Services& services, const std::string& koji_base, const std::string& srpm_name,
                                      int64_t xflow_id);

// The task id: a number, "-1" when the build is not complete on `koji_base`
// (or the name has no single ".src"), "" when no id was found.
std::string tagBuildGetKojiTaskId(Services& services, const std::string& koji_base, const std::string& srpm_name,
                                  int64_t xflow_id);

}  // namespace trel

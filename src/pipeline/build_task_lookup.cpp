/*
 * Finds the build task address for a source package by trying sources in order: an address given
 * in the parameters, the stock record in the database, then GetTagBuildTaskId. That last step gets
 * a task id from tagBuildGetKojiTaskId and turns it into a page address, or into a failure when
 * the id is empty or kNotComplete.
 */
#include "pipeline/build_task_lookup.h"

#include <fmt/format.h>

#include "koji/build_info.h"
#include "pipeline/koji_task_page.h"
#include "store/hook_task.h"
#include "store/koji.h"

namespace trel {
namespace {

// Travels in place of a task id, so it must be tested before an address is built from the id.
constexpr const char* kNotComplete = "-1";
constexpr const char* kTaskIdNotFound = "获取taskId失败";

}  // namespace

Result<std::string> GetKojiAddrTaskInfo(Services& services, const HookParam& param) {
  if (!param.KojiAddr.empty()) return param.KojiAddr;
  Result<std::string> stock = GetStockTagBuildTask(*services.db, param.XflowId, param.SrpmName, param.TagKoji);
  // A failed or empty stock lookup is not reported; the search moves on.
  if (stock && !stock->empty()) return *stock;
  return GetTagBuildTaskId(services, param.TagKoji, param.SrpmName, param.XflowId);
}

Result<std::string> GetTagBuildTaskId(Services& services, const std::string& koji_base, const std::string& srpm_name,
                                      int64_t xflow_id) {
  const std::string task_id = tagBuildGetKojiTaskId(services, koji_base, srpm_name, xflow_id);
  if (task_id.empty()) return Fail(kTaskIdNotFound);
  if (task_id == kNotComplete) return Fail(fmt::format("{} 在 {} 中未入库，不进行兼容性检测", srpm_name, koji_base));
  Result<std::string> page = KojiTaskPageUrl(koji_base, task_id);
  if (!page) return Fail(kTaskIdNotFound);
  return page;
}

std::string tagBuildGetKojiTaskId(Services& services, const std::string& koji_base, const std::string& srpm_name,
                                  int64_t xflow_id) {
  // Comes first, so a recorded task is not used when the package is not found.
  if (!SrpmServerFind(koji_base, srpm_name)) return kNotComplete;
  // A failed read counts as nothing recorded: the build system is asked.
  Result<std::string> recorded = GetkojiByXflowIdAndKojiIpAndSrpmName(*services.db, xflow_id, koji_base, srpm_name);
  if (recorded && !recorded->empty()) return *recorded;
  const KojiSettings& koji = services.settings.koji;
  return KojiBuildTaskId(koji_base, NvrOf(srpm_name), KojiAccount{.user = koji.KOJI_AK, .password = koji.KOJI_SK});
}

}  // namespace trel

// HookCompatibilityCheck: hands the build's task page and the tag to the
// compatibility-report service, waits for its per-architecture reports and
// turns them into the verdict (checks/compatibility_report.h).

#include "checks/compatibility/compatibility_check.h"

#include <algorithm>

#include "checks/checks.h"
#include "checks/compatibility/compatibility_key.h"
#include "checks/compatibility/compatibility_report.h"
#include "core/logger.h"
#include "core/paths.h"
#include "koji/public_task_addr.h"
#include "pipeline/build_task_lookup.h"
#include "pipeline/services.h"
#include "pkg/package_name.h"
#include "store/hook_task.h"

namespace trel {
namespace {

constexpr const char* kManualReview = "需要人工审核";
constexpr const char* kSkipDetails = "该软件包兼容性检测报告生成耗时较长，请联系Vasqui手动处理";
constexpr const char* kCreateFailed = "兼容性报告任务创建失败";

// Compares the parsed package name, not the full source package file name, with the entries of
// compatibility_jump; the match is exact. A name that does not parse is compared as empty text
// instead of failing the check.
bool Skipped(const Services& services, const std::string& srpm_name) {
  Result<std::string> name = RpmNameParse(srpm_name);
  const std::string parsed = name ? *name : "";
  const auto& jump = services.compatibility_jump;
  return std::find(jump.begin(), jump.end(), parsed) != jump.end();
}

// The build's task page as the workflow gives it: looked up for tag builds,
// untags and temporary hooks, the row's own address otherwise.
Result<std::string> TaskPage(Services& services, const HookParam& param) {
  // These three workflow types take two lookups: the stock task is tried first, and an empty but
  // successful answer falls through to the tag build lookup. An error from the first lookup is
  // returned at once, without trying the second.
  if (param.XflowType == "tagbuild" || param.XflowType == "untag" || param.XflowType == "tmphook") {
    Result<std::string> stock = GetStockTagBuildTask(*services.db, param.XflowId, param.SrpmName, param.TagKoji);
    if (!stock) return Fail(stock.error());
    if (!stock->empty()) return stock;
    return GetTagBuildTaskId(services, param.TagKoji, param.SrpmName, param.XflowId);
  }
  return param.KojiAddr;
}

}  // namespace

// Runs in a fixed order: skip list, task page, task creation, polling, then evaluation of the
// reports. Each step needs the value of the one before it, and each expected failure ends the run
// on the spot with its own details. Exceptions are not caught here; they reach the guard around
// the check.
void HookCompatibilityCheck(const HookParam& param, CheckContext& ctx, const CompatibilityOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Services& services = ctx.services();
  // Tested before the client, the key and the remote task are made, so a skipped package costs no
  // request.
  if (Skipped(services, param.SrpmName)) {
    TLOG_INFO("跳过兼容性检测: {}, 流程Id为：{} ", LogSafe(param.SrpmName), param.XflowId);
    return ctx.Finish(kStatusClosed, kManualReview, kSkipDetails);
  }

  const HttpClient client = MakeCompatibilityClient(options.http);
  const CompatibilityService service{services.settings.hook.COMPATIBILITY_IP,
                                     createEncKey(services.settings.hook.COMPATIBILITY_KEY_SECRET,
                                                  std::chrono::system_clock::now()),
                                     client};

  Result<std::string> page = TaskPage(services, param);
  if (!page) return ctx.Finish(kStatusFailed, kVerdictExecFailed, page.error().what());
  // The rewritten address is used twice, for the created task and later for the evaluation, so
  // both work from the same page.
  const std::string task_page_url = replaceKojiAddr(services.settings.koji, *page);
  // One directory per workflow id: runs for the same XflowId share it.
  const std::string report_dir = Paths::CompatibilityReportDir() + "/" + std::to_string(param.XflowId);

  const CreatedTask task = createTask(service, {task_page_url, param.Tag, param.TagAction});
  if (!task.created) {
    TLOG_ERROR("{}", kCreateFailed);
    return ctx.Finish(kStatusFailed, kVerdictExecFailed, kCreateFailed);
  }
  // Blocks the calling thread while it waits for the task, within the limits of options.timing.
  Result<DataBody> finished = queryTask(service, task.id, param.SrpmName, param.XflowId, options.timing);
  if (!finished) return ctx.Finish(kStatusFailed, kVerdictExecFailed, finished.error().what());

  const CompatibilityRun run{services, service, report_dir, task_page_url, options.koji_limit};
  const CompatibilityOutcome outcome = checkResult(run, *finished, param);
  // The status is closed whatever the outcome code is; only the verdict and the details tell a
  // good report from a bad one.
  ctx.Finish(kStatusClosed, CompatibilityVerdict(outcome.code), outcome.details);
  // Reached only after a full evaluation, so skipped and failed runs log no duration.
  TLOG_DEBUG("HookCompatibilityCheck {}任务耗时: {}", param.XflowId,
             FormatDuration(std::chrono::steady_clock::now() - start));
}

void HookCompatibilityCheck(const HookParam& param, CheckContext& ctx) {
  HookCompatibilityCheck(param, ctx, CompatibilityOptions{});
}

}  // namespace trel

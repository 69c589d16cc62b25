// HookLicenseCheck: the package's open-source licence compliance, scanned by
// the licence service. Commercial selections are not scanned.

#include "checks/license/license_check.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/license/license_package.h"
#include "checks/license/license_template.h"
#include "core/logger.h"
#include "pipeline/services.h"

namespace trel {

void HookLicenseCheck(const HookParam& param, CheckContext& ctx) { HookLicenseCheck(param, ctx, LicenseTiming{}); }

// Packs, picks a template, creates the job and polls for its report, in that order, since each
// step needs the values of the one before. Every early return has already finished the row, and
// skips the duration line at the end.
void HookLicenseCheck(const HookParam& param, CheckContext& ctx, const LicenseTiming& timing) {
  const auto start = std::chrono::steady_clock::now();
  if (param.XflowType == kCommerceXflowType) {
    return ctx.Finish(kStatusClosed, kVerdictPassed, "商业软件选型二进制包不进行合规性检测");
  }

  // The error text is written into the row as it stands, so PrepareLicensePackage must return
  // wording fit for its details.
  Result<LicensePackage> package = PrepareLicensePackage(param);
  if (!package) return ctx.Finish(kStatusFailed, kVerdictExecFailed, package.error().what());

  Services& services = ctx.services();
  // Thrown and not written as a verdict, because a missing client is a fault of the service's
  // setup and says nothing about the package. The next line dereferences the pointer.
  if (!services.http) throw std::logic_error("no shared HTTP client");
  const LicenseClient client{*services.http, services.settings.hook, services.license_token.get()};
  // Package name is empty for an upstream patch, and for a label or header that could not be read.
  const std::string template_uuid =
      LicenseTemplate(ctx.db(), services.settings.hook,
                      {.package_name = package->name, .package_type = package->type, .xflow_type = param.XflowType,
                       .xflow_id = param.XflowId, .product_id = param.ProductId});
  const std::string job_id = CreateRpmLicenseTask(client, *package, template_uuid);
  if (job_id.empty()) return ctx.Finish(kStatusFailed, kVerdictExecFailed, "软件包License任务下发失败");

  // The time is taken once, before polling starts, so the path does not depend on how long the job
  // runs.
  const std::string report_path = LicenseReportPath(param.XflowId, package->name, package->version, std::time(nullptr));
  const LicenseQueryResult query = QueryLicenseTaskResult(client, job_id, report_path, param.XflowId, timing);
  // An empty text is tested first: without it neither of the branches below has anything to show,
  // even if the query finished.
  if (query.text.empty()) {
    ctx.Finish(kStatusFailed, kVerdictNotPassed, fmt::format("许可证报告获取失败，报告id为{}", job_id));
  } else if (query.finished) {
    // The comparison is exact: "NotPass" closes the row as not passed, and any other result closes
    // it as passed.
    ctx.Finish(kStatusClosed, query.result == "NotPass" ? kVerdictNotPassed : kVerdictPassed,
               fmt::format("许可证报告结果为：{}", query.text));
  } else {
    ctx.Finish(kStatusClosed, kVerdictNotPassed, query.text);
  }
  TLOG_DEBUG("HookLicenseCheck {}任务耗时: {}", param.XflowId,
             FormatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace trel

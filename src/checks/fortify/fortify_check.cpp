/*
 * Turns one analyser run into the final state of a workflow row. Commercial selections and missing
 * trees are settled before the analyser starts. After that the outcome of SourceAnalyzer decides:
 * counts close the row as passed whatever their values, a scan without a result file is an
 * execution failure, and time-outs and other errors fail with separate texts.
 */
#include "checks/fortify/fortify_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "checks/checks.h"
#include "core/logger.h"
#include "core/paths.h"

namespace trel {

// For example, foo-1.0-1.src.rpm becomes foo-1.0-1, and foo_1.0.deb becomes foo_1.0.
std::string FortifyReportName(const std::string& srpm_name) {
  const std::string base = LastPathElement(srpm_name);
  const size_t cut = srpm_name.find(".deb") != std::string::npos ? 4 : 8;
  // Sizes are unsigned, so without this test the subtraction below would wrap round for a short
  // name. A name of exactly the cut length passes and gives an empty report name.
  if (base.size() < cut) {
    throw std::out_of_range("slice bounds out of range: package name " + base + " is too short for a report name");
  }
  return base.substr(0, base.size() - cut);
}

void HookFortifyCheck(const HookParam& param, CheckContext& ctx) { HookFortifyCheck(param, ctx, FortifyOptions{}); }

void HookFortifyCheck(const HookParam& param, CheckContext& ctx, const FortifyOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  TLOG_INFO("start {} fortify check", param.XflowId);
  // Decided before the report name is built, so a commercial package with a very short name passes
  // instead of throwing.
  if (param.XflowType == kCommerceXflowType) {
    return ctx.Pass("商业软件选型二进制包不进行fortify检测");
  }

  const std::string report_name = FortifyReportName(param.SrpmName);
  const std::string& dir = param.FileUnZipPath;
  struct stat st;
  // Other stat errors, such as a denied permission, do not stop here; the analyser run then shows
  // whether the tree is usable.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return ctx.Fail("Fortify扫描路径不存在");

  const Result<std::optional<std::string>> result =
      SourceAnalyzer(dir, std::to_string(param.XflowId), report_name, options);
  // Two layers are tested: the first is success or error, the second whether there is a text. The
  // error may be read only in the branches after both success cases.
  if (result && *result) {
    ctx.Finish(kStatusClosed, kVerdictPassed, "fortify扫描成功, " + **result);
  } else if (result) {
    // A scan without a result file analysed nothing: no counts to pass on.
    ctx.Finish(kStatusFailed, kVerdictExecFailed, "fortify扫描未生成结果文件");
  } else if (result.error().Is(ErrorKind::kTimeout)) {
    ctx.Fail("fortify扫描超时");
  } else {
    TLOG_ERROR("Error walking the path {}: {} \n", dir, result.error());
    ctx.Fail("fortify扫描失败");
  }
  TLOG_INFO("{} {} 任务耗时: {}", ctx.name(), param.XflowId,
            FormatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace trel

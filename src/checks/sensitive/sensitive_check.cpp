#include <string>

#include "checks/checks.h"
#include "checks/sensitive/sensitive_dir_scan.h"
#include "checks/sensitive/sensitive_patterns.h"
#include "checks/sensitive/sensitive_report.h"
#include "report/pdf_config.h"
#include "store/sensitive.h"

namespace trel {

void HookSensitiveCheck(const HookParam& param, CheckContext& ctx) {
  auto list = GetSensitivePatternList(ctx.db());
  if (!list) return ctx.Finish(kStatusFailed, kVerdictExecFailed, "获取敏感词匹配列表失败:" + list.error().what());
  const SensitivePatterns patterns(std::move(*list));

  const SensitiveDirResult scan = CheckSensitiveForDir(param.FileUnZipPath, patterns);
  if (!scan.Findings.empty()) {
    PdfConfig pdf;
    pdf.FontSize = 12;
    pdf.ColWidths = {18, 18, 78, 78};
    pdf.Rows = ProcessSensitiveData(scan.Findings);
    pdf.Headers = {"敏感词", "行数", "匹配内容", "文件路径"};
    pdf.CreatePdf(SensitiveReportPath(param));
    return ctx.Fail(scan.Summary);
  }
  // The walk stopped before any finding (the tree is missing or cannot be
  // listed): the check did not run to its end.
  if (scan.WalkError) return ctx.Finish(kStatusFailed, kVerdictExecFailed, scan.Summary);
  ctx.Pass("检测敏感词，无异常");
}

}  // namespace trel

#pragma once
// The evaluation of a finished compatibility task: each per-architecture HTML
// report is stored for publication under <report dir>/<workflow id>/ and
// linked, the packages it lists as affected are recorded, the reports are
// cross-checked against the build's architectures and the tag, and the
// reports' codes are folded into one result code.
//
// Codes are texts compared byte by byte ("-1" < "-2" < "0" < "1" < ... < "4").
// Verdicts: "1" 需要人工审核, "2" 未通过, "3" 禁止合入, "4" 需要人工审核 (the
// reports do not match the build), anything else 通过.
//
// A report without a stored page ("-2": none given or the download failed;
// "1": it could not be stored) only says that its result is not known: it
// never replaces a finding ("1" and above) of another report. Nothing lowers
// a finding of "2" or "3": a mismatch between the reports and the build is
// then said in the details only. A build with no stored report at all is not
// a pass (需要人工审核).

#include <chrono>
#include <string>
#include <vector>

#include "checks/compatibility/compatibility_records.h"
#include "checks/compatibility/compatibility_task.h"
#include "core/error.h"
#include "pipeline/hook_param.h"
#include "pipeline/services.h"

namespace trel {

struct CompatibilityRun {
  Services& services;
  const CompatibilityService& service;
  std::string report_dir;     // <compatibility report dir>/<workflow id>
  std::string task_page_url;  // the build's task page, as sent to the service
  std::chrono::nanoseconds koji_limit = std::chrono::minutes(5);
};

struct CompatibilityOutcome {
  std::string code;
  std::string details;
};

// The final code and the details text: what keeps the verdict from the
// reports' own codes, if anything, then "兼容性报告网址为：" and the link
// entries joined by ",". Throws CompatibilityAbort on the evaluation's abort
// conditions.
CompatibilityOutcome checkResult(const CompatibilityRun& run, const DataBody& data, const HookParam& param);

// What one report says.
struct ReportOutcome {
  // The report's own code when its page was stored; else "-2" (no page, or
  // the download failed) or "1" (the page could not be stored).
  std::string code;
  bool stored = false;
};

// One report: records its affected packages, stores its page and appends its
// link entry "<arch>||<public link or message>" (none when its page could not
// be fetched or stored).
ReportOutcome checkReport(const CompatibilityRun& run, const ReportBody& report, const HookParam& param,
                          std::vector<std::string>& links);

// The current code after one more report (see above).
std::string FoldReportCode(const std::string& current, const ReportOutcome& report);

// Downloads `url` (with the key) into <dir> and puts the body at
// <dir>/<name> once whole (the directory is made first). A failed download
// is "not stored" without error; a failed store (the directory, the disk, a
// name that is no file name, a link in the way) is an error.
Result<bool> saveHtml(const std::string& dir, const std::string& url, const std::string& name,
                      const CompatibilityService& service);

// Records report.effect_lists for the workflow, package, tag and architecture.
Status GetEffectLists(Db& db, int64_t xflow_id, const std::string& srpm_name, const std::string& tag,
                      const std::string& tag_action, const ReportBody& report);

// The verdict of a final code.
std::string CompatibilityVerdict(const std::string& code);

}  // namespace trel

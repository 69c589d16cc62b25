/*
 * Takes one unpacked tree through the analyser in a fixed order: clean, scan, PDF report, XML
 * report with its counts. The build id taken from the directory name ties the steps together, and
 * the result file named after it is what the scan hands to both report steps. Each step starts
 * only when the one before it succeeded. A failing tool is logged in detail here, while the caller
 * gets a fixed text; only a time-out of the scan keeps an error kind of its own.
 */
#include "checks/fortify/fortify_analyzer.h"

#include <sys/stat.h>

#include <cerrno>

#include "checks/fortify/fortify_report.h"
#include "checks/fortify/fortify_scan.h"
#include "core/logger.h"
#include "core/paths.h"
#include "exec/execute.h"

namespace trel {
namespace {

// Only a result file that is certainly not there counts as missing.
bool ScanLeftNoResult(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<std::optional<std::string>> SourceAnalyzer(const std::string& dir, const std::string& xflow_id,
                                                  const std::string& report_name, const FortifyOptions& options) {
  TLOG_INFO("当前扫描路径{}", dir);
  FortifyScan scan;
  scan.analyzer = Paths::FortifyDir() + "/bin/sourceanalyzer";
  scan.dir = dir;
  scan.memory = "-Xmx3g";
  // A tree at /work/42/foo-1.0 gives the build id foo-1.0 and the result file foo-1.0.fpr.
  scan.build_id = LastPathElement(dir);
  scan.result_file = scan.build_id + ".fpr";
  scan.limit = options.step_limit;
  const std::string report_dir = Paths::FortifyReportDir() + "/" + xflow_id;

  // What an earlier run left under the same build id goes first.
  CmdOptions clean;
  clean.Name = scan.analyzer;
  clean.Args = {"-64", "-b", scan.build_id, "-clean"};
  clean.Dir = dir;
  clean.Output = Capture::kCombined;
  // The step limit is not applied to cleaning, only to the translation and the scan, so those two
  // together may take twice that limit.
  const CommandOutput cleaned = ExecuteWithTimeout(clean, kNoTimeLimit);
  if (cleaned.error) {
    TLOG_ERROR("source analyzer cmd failed, output:{} {}", cleaned.output, *cleaned.error);
    return Fail("source analyzer 执行失败");
  }

  TLOG_DEBUG("start {} scan code", xflow_id);
  if (Status scanned = scanCode(scan); !scanned) {
    if (scanned.error().Is(ErrorKind::kTimeout)) return Fail(ErrorKind::kTimeout, "fortify 代码扫描超时");
    TLOG_ERROR("{} sourceanalyzer scan failed, output:{}, err:{}", xflow_id, cleaned.output, scanned.error());
    return Fail("fortify 代码扫描失败");
  }

  // The result file name is relative to the tree, hence the prefix. This test has to come before
  // the report steps: both accept a missing file quietly, and parseFortifyResult would return an
  // empty text that the caller would take for a success.
  if (ScanLeftNoResult(dir + "/" + scan.result_file)) {
    TLOG_ERROR("{} sourceanalyzer scan left no result file {}", xflow_id, scan.result_file);
    return std::nullopt;
  }

  TLOG_DEBUG("generate {} repo", xflow_id);
  if (Status pdf = generatePdf(scan.result_file, report_dir, dir, report_name); !pdf) {
    TLOG_ERROR("{} generatePdf failed, output:{}, err:{}", xflow_id, cleaned.output, pdf.error());
    return Fail("fortify 检测报告生成失败");
  }
  // An XML report that cannot be read leaves this function as an exception, not as the error
  // handled below.
  Result<std::string> text = parseFortifyResult(scan.result_file, report_dir, dir, report_name);
  if (!text) {
    TLOG_ERROR("{} parseFortifyResult failed, output:{}, err:{}", xflow_id, cleaned.output, text.error());
    return Fail("fortify 检测报告生成失败");
  }
  return text;
}

}  // namespace trel

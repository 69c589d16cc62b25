/*
 * Runs the report generator on the scan's result file, once for the PDF and once for the XML, and
 * condenses the XML's issue counts into one line of text. Both entry points check for the result
 * file first, make the report directory, and then share GenerateReport. Neither depends on the
 * other having run. Paths of reports are built from the report directory and name, while the
 * result file is looked up inside the scanned tree.
 */
#include "checks/fortify/fortify_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "checks/fortify/fortify_stdout.h"
#include "core/logger.h"
#include "core/paths.h"
#include "exec/execute.h"
#include "pkg/files.h"

namespace trel {
namespace {

// Only a file that is certainly not there counts as missing.
bool Exists(const std::string& path) {
  struct stat st;
  // errno is meaningful only after a failed stat, which the order of the two tests ensures. A file
  // that exists but cannot be examined counts as present, so the generator gets to report the
  // problem.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string ReportGenerator() { return Paths::FortifyDir() + "/bin/ReportGenerator"; }
std::string ReportTemplate() { return Paths::FortifyDir() + "/Core/config/reports/DefaultReportDefinition.xml"; }

// One report generator run: no shell, the service's working directory, no
// time limit, output and errors together.
Status GenerateReport(const std::string& format, const std::string& report, const std::string& source,
                      const std::string& report_name) {
  CmdOptions options;
  options.Name = ReportGenerator();
  options.Args = {"-format", format, "-f", report, "-source", source, "-template", ReportTemplate()};
  options.Output = Capture::kCombined;
  const CommandOutput run = ExecuteWithTimeout(options, kNoTimeLimit);
  // Logged before the error is looked at, so the output of a failed run is kept too; the returned
  // error carries only the run's own error.
  TLOG_INFO("generate {}{}, {}", report_name, format, run.output);
  if (run.error) return Fail(*run.error);
  return Ok();
}

// Uses find and not the index operator, which could not be called on a const map and would
// otherwise add missing titles.
std::string Piece(const IssueCounts& counts, const char* title, const char* label) {
  const auto it = counts.find(title);
  return it == counts.end() ? std::string() : std::string(label) + it->second;
}

}  // namespace

// With only Critical 2 and Low 5 the result is "重要等级问题数: 2, , , 低等级问题数: 5": three separators are
// written whatever is missing.
std::string FortifyResultText(const IssueCounts& counts) {
  return Piece(counts, "Critical", "重要等级问题数: ") + ", " + Piece(counts, "High", "高等级问题数: ") + ", " +
         Piece(counts, "Medium", "中等级问题数: ") + ", " + Piece(counts, "Low", "低等级问题数: ");
}

Status generatePdf(const std::string& result_file, const std::string& report_dir, const std::string& dir,
                   const std::string& report_name) {
  const std::string source = dir + "/" + result_file;
  if (!Exists(source)) return Ok();
  // The generator is not relied on to make the workflow's report directory.
  if (Status made = MakeDirAll(report_dir, 0755); !made) return made;
  return GenerateReport("pdf", report_dir + "/" + report_name + ".pdf", source, report_name);
}

Result<std::string> parseFortifyResult(const std::string& result_file, const std::string& report_dir,
                                       const std::string& dir, const std::string& report_name) {
  const std::string source = dir + "/" + result_file;
  if (!Exists(source)) return std::string();
  const std::string xml = report_dir + "/" + report_name + ".xml";
  PrintLine(xml);
  // Repeated from generatePdf so that this function also works when called alone.
  if (Status made = MakeDirAll(report_dir, 0755); !made) return Fail(made.error());
  if (Status generated = GenerateReport("xml", xml, source, report_name); !generated) return Fail(generated.error());
  Result<IssueCounts> counts = ParseXml(xml);
  // A generator that fails gives an ordinary error above; a report it wrote but that cannot be
  // parsed is thrown, so callers of this function must expect both.
  if (!counts) throw std::runtime_error(counts.error().what());
  return FortifyResultText(*counts);
}

}  // namespace trel

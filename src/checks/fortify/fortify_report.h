#pragma once
// The analyser's result file turned into the PDF and XML reports by the
// report generator, and the issue counts read back from the XML report.
//
// Both do nothing when the scan left no result file (U/<result file>).

#include <string>

#include "core/error.h"
#include "report/parse_xml.h"

namespace trel {

// "重要等级问题数: <Critical>, 高等级问题数: <High>, 中等级问题数: <Medium>, 低等级问题数: <Low>";
// a title missing from the counts leaves its whole piece empty, the
// separators stay. Other titles are ignored.
std::string FortifyResultText(const IssueCounts& counts);

// Runs the report generator for <report dir>/<report name>.pdf. The report
// directory is made when missing.
Status generatePdf(const std::string& result_file, const std::string& report_dir, const std::string& dir,
                   const std::string& report_name);

// Runs the report generator for <report dir>/<report name>.xml and gives the
// result text of its counts (empty when there is no result file). A report
// the generator wrote but that cannot be read, or lacks an element on the
// path read, is an unexpected failure: it throws std::runtime_error.
Result<std::string> parseFortifyResult(const std::string& result_file, const std::string& report_dir,
                                       const std::string& dir, const std::string& report_name);

}  // namespace trel

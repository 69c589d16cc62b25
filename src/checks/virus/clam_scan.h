#pragma once
// The virus scan of a commercial selection's ready-built package with
// ClamAV's clamscan: one argument (the package file), run in the package
// file's directory without a time limit, its standard output kept in a scan
// log beside the package (see qax_scan_log.h) and its summary lines read back.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "checks/check_context.h"
#include "core/error.h"

namespace trel {

// The summary lines of a clamscan report. Every line is tested against every
// key; the value is the second piece of the line split at ": ", and a later
// line replaces an earlier value.
struct ClamSummary {
  int64_t scanned = 0;      // "Scanned files": a whole decimal number, else 0
  int64_t infected = 0;     // "Infected files": a whole decimal number, else 0
  int64_t seconds = 0;      // "Time": see ClamSeconds
  std::string start_date;   // "Start Date": the text as read
  std::string end_date;     // "End Date": the text as read ("  2024:01:02 03:04:05")
  // The files of the "<file>: <signature> FOUND" lines, in report order, each
  // once.
  std::vector<std::string> found;
};

// A line that holds a key but no ": " is an unexpected failure
// (std::out_of_range).
ClamSummary ReadClamSummary(std::istream& log);

// clamscan writes the time used as "0.008 sec (0 m 0 s)": the leading decimal
// number (after any blanks), rounded down, is the seconds used; 0 when the
// text does not start with a number.
int64_t ClamSeconds(std::string_view text);

struct ClamScanResult {
  std::string sentence;  // the virus-scan summary sentence
  int64_t infected = 0;
  // The files clamscan found something in (it ended with status 1, or
  // counted infected files), relative to the package's directory; empty when
  // it found nothing.
  std::vector<std::string> infected_files;
};

// Errors: the log could not be created (its open error); clamscan could not
// start or ended with a status other than 0 and 1 ("clamscan扫描执行失败"; 1
// is its end after a find); the log cannot be read back
// ("clamscan扫描无法打开日志文件<log path>").
Result<ClamScanResult> ClamScan(const std::string& path);

// Scans the package and writes the verdict through the context: an error is
// failed / 执行失败 / "病毒扫描异常, 错误信息为: <error>"; nothing found is
// closed / 通过 / the sentence; a find is failed / 未通过 / the sentence and
// "，感染文件：" with the infected files.
void binaryPackageSafeCheck(CheckContext& ctx, const std::string& path);

// The verdict of a ClamScan outcome, written through the context.
void RecordClamScan(CheckContext& ctx, const Result<ClamScanResult>& scan);

}  // namespace trel

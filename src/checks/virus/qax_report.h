#pragma once
// What the virus scan reads from the QAX tool's report, and the summary
// sentence both scanners' results are written as.
//
// The report holds a line containing "all json:" followed by a line with one
// JSON object: {"type": N, "info": {"starttime": s, "endtime": s,
// "timeused": n, "scanned": n, "found": n, "fixed": n}}. Keys are exact,
// missing keys read as 0, other keys are ignored, every value is a whole
// 64-bit number.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

struct Info {
  int64_t Starttime = 0;  // seconds since 1970-01-01 00:00:00 UTC
  int64_t Endtime = 0;
  int64_t TimeUsed = 0;  // seconds
  int64_t Scanned = 0;   // files scanned
  int64_t Found = 0;     // threats found
  int64_t Fixed = 0;     // threats removed
};

struct QAXJsonData {
  int64_t Type = 0;  // 0 or less: nothing to report
  Info info;
};

// The line after the first line that contains "all json:", whole; empty when
// no line holds the marker or the marker line is the last one.
std::string scanFile(std::istream& report);

// Errors name what is wrong (not JSON, a value that is not a whole number, a
// number out of range, info that is not an object).
Result<QAXJsonData> DecodeQAXJson(std::string_view line);

// "病毒扫描任务开始时间：<start>,结束时间：<end>,耗时<n>秒，扫描文件数量：<n>，共扫描到<n>个安全问题，共修复<n>个安全问题".
std::string VirusScanSummary(std::string_view start, std::string_view end, int64_t seconds_used, int64_t scanned,
                             int64_t found, int64_t fixed);

// The summary of a QAX result, its times in the service's local time as
// "2006-01-02 15:04:05". The type does not enter the text.
std::string parseResult(int64_t type, const Info& info);

}  // namespace trel

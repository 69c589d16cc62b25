/*
 * Extracts the QAX tool's JSON line from its report, decodes it and words the summary sentence.
 * The caller runs scanFile, DecodeQAXJson and parseResult in that order, each working on the
 * previous one's output. The sentence builder also serves the clamscan check, so both scanners
 * report in the same form.
 */
#include "checks/virus/qax_report.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checks/virus/qax_scan_log.h"
#include "net/bounded_json.h"

namespace trel {
namespace {

using Json = nlohmann::json;

// A missing or null key succeeds and leaves `out` as it was, so the field keeps its initial value.
Status ReadWhole(const Json& object, const char* key, int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  // is_number_integer is also true for unsigned values, hence the second test; what remains here
  // is negative numbers.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return Ok();
  }
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // 9223372036854775808 is refused here, as the cast below would turn it negative.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(fmt::format("json: value of \"{}\" overflows a 64-bit number", key));
    }
    out = static_cast<int64_t>(v);
    return Ok();
  }
  // Reached by fractions too: 3.0 is a float to the JSON library and is refused.
  return Fail(fmt::format("json: cannot read {} {} as a whole number", it->type_name(), key));
}

std::string LocalTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fails when the year does not fit tm_year; the plain number is then shown.
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string scanFile(std::istream& report) {
  std::string json;
  bool marker_seen = false;
  ForEachLogLine(report, [&](std::string_view line) {
    // Tested before the marker search, so the line after the marker is taken and not the marker
    // line itself. The result is empty when no marker exists, nothing follows it, or the next line
    // is blank.
    if (marker_seen) {
      json = line;
      return false;
    }
    marker_seen = line.find("all json:") != std::string_view::npos;
    return true;
  });
  return json;
}

Result<QAXJsonData> DecodeQAXJson(std::string_view line) {
  Result<Json> parsed = ParseJson(line);
  if (!parsed) return Fail("json: the line is not one JSON value");
  const Json& j = *parsed;
  QAXJsonData data;
  if (j.is_null()) return data;
  if (!j.is_object()) return Fail(fmt::format("json: cannot read {} as the scan summary", j.type_name()));
  if (Status s = ReadWhole(j, "type", data.Type); !s) return Fail(s.error());
  if (const auto info = j.find("info"); info != j.end() && !info->is_null()) {
    if (!info->is_object()) return Fail(fmt::format("json: cannot read {} info as an object", info->type_name()));
    // Stops at the first unreadable field, and the whole decoding then fails.
    for (auto [key, field] : {std::pair{"starttime", &data.info.Starttime}, std::pair{"endtime", &data.info.Endtime},
                              std::pair{"timeused", &data.info.TimeUsed}, std::pair{"scanned", &data.info.Scanned},
                              std::pair{"found", &data.info.Found}, std::pair{"fixed", &data.info.Fixed}}) {
      if (Status s = ReadWhole(*info, key, *field); !s) return Fail(s.error());
    }
  }
  return data;
}

// Takes the times as text because clamscan reports ready-made dates, while parseResult formats its
// own from seconds.
std::string VirusScanSummary(std::string_view start, std::string_view end, int64_t seconds_used, int64_t scanned,
                             int64_t found, int64_t fixed) {
  return fmt::format("病毒扫描任务开始时间：{},结束时间：{},耗时{}秒，扫描文件数量：{}，共扫描到{}个安全问题，共修复{}个安全问题",
                     start, end, seconds_used, scanned, found, fixed);
}

std::string parseResult(int64_t /*type*/, const Info& info) {
  return VirusScanSummary(LocalTime(info.Starttime), LocalTime(info.Endtime), info.TimeUsed, info.Scanned,
                          info.Found, info.Fixed);
}

}  // namespace trel

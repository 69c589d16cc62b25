/*
 * Converts a hook task row to and from JSON and to a one-line log text, and holds the time
 * formatting and parsing that these forms share. The public to_json and from_json overloads
 * forward to two templates, so the plain and the ordered JSON type follow the same field list. In
 * JSON and log text a zero time_point stands for an unset time. Malformed numbers and times make
 * from_json throw, whereas ParseTimeRfc3339 itself answers with nullopt.
 */
#include "store/hook_task_list.h"

#include "core/logger.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include <fmt/format.h>

namespace trel {
namespace {

using Clock = HookTaskList::Clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Asia/Shanghai has kept +08:00 without daylight saving since 1991.
constexpr std::chrono::hours kShanghaiOffset{8};

// Calendar parts of a time already shifted to its zone; nanos is what remains below one second, 0
// to 999999999.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

// Adds the offset first and then splits the sum as if it were UTC. Flooring, unlike truncation,
// keeps the time of day non-negative for times before 1970. 06:07:09 UTC with eight hours added
// leaves 50829 seconds in the day: 50829 / 3600 = 14, 847 % 60 = 7, 50829 % 60 = 9, so 14:07:09.
Civil ToCivil(Clock::time_point t, std::chrono::seconds offset) {
  const auto local = std::chrono::time_point_cast<nanoseconds>(t) + offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const auto in_day = local - day;
  const auto secs = std::chrono::floor<std::chrono::seconds>(in_day);
  return Civil{int(ymd.year()),
               unsigned(ymd.month()),
               unsigned(ymd.day()),
               unsigned(secs.count() / 3600),
               unsigned(secs.count() / 60 % 60),
               unsigned(secs.count() % 60),
               duration_cast<nanoseconds>(in_day - secs).count()};
}

// ".123456" without trailing zeros, or "" for a whole second.
std::string Fraction(int64_t nanos) {
  // Returning here for zero also guarantees that the loop below meets a non-zero digit and stops.
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros that carry the value: 5000000 becomes
  // "005000000" and then ".005".
  std::string digits = fmt::format("{:09d}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Reads `count` digits at `pos`.
bool Digits(const std::string& s, size_t pos, size_t count, int& out) {
  // The length test comes before any character is read, so callers may pass a position near the
  // end of the text. After a failure `out` may hold a partial number.
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

template <typename Json>
void ToJson(Json& j, const HookTaskList& row) {
  // Drops whatever j held before. Apart from id and the two times, keys are written even when
  // their value is empty or 0.
  j = Json::object();
  if (row.Id) j["id"] = std::to_string(*row.Id);
  j["task_id"] = row.TaskId;
  j["status"] = row.Status;
  j["xflow_type"] = row.XflowType;
  j["xflow_id"] = row.XflowId;
  j["hook_id"] = row.HookId;
  j["hook_level"] = row.HookLevel;
  j["hook_result"] = row.HookResult;
  j["hook_msg"] = row.HookMsg;
  j["hook_details"] = row.HookDetails;
  j["gerrit_info"] = row.GerritInfo;
  j["koji_addr"] = row.KojiAddr;
  j["tag"] = row.Tag;
  j["tag_action"] = row.TagAction;
  j["tag_koji"] = row.TagKoji;
  j["srpm_name"] = row.SrpmName;
  j["product_id"] = row.ProductId;
  j["hash_method"] = row.HashMethod;
  j["hash_value"] = row.HashValue;
  j["remark"] = row.Remark;
  j["is_commerce"] = row.IsCommerce;
  j["branch"] = row.Branch;
  if (row.CreatedAt != Clock::time_point{}) j["create_time"] = FormatTimeRfc3339(row.CreatedAt);
  if (row.UpdatedAt != Clock::time_point{}) j["update_time"] = FormatTimeRfc3339(row.UpdatedAt);
}

template <typename Json>
std::string TextAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  // A value that is neither null nor a string, such as a number, makes get throw.
  return it->template get<std::string>();
}

template <typename Json>
int64_t IntAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_string()) {
    const std::string text = it->template get<std::string>();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtoll then stops at the terminator and looks
    // successful. "12x" fails as the end pointer rests on "x".
    if (text.empty() || *end != '\0' || errno == ERANGE) {
      throw std::invalid_argument(fmt::format("{}: not an integer: {}", key, text));
    }
    return v;
  }
  return it->template get<int64_t>();
}

// A missing key, null and "" all give the zero time, which means unset; other text must parse or
// the whole read throws.
template <typename Json>
Clock::time_point TimeAt(const Json& j, const char* key) {
  const std::string text = TextAt(j, key);
  if (text.empty()) return {};
  auto t = ParseTimeRfc3339(text);
  if (!t) throw std::invalid_argument(fmt::format("{}: not an RFC 3339 time: {}", key, text));
  return *t;
}

template <typename Json>
void FromJson(const Json& j, HookTaskList& row) {
  // Starts from a blank row so that no old value survives a reused object. If a later field
  // throws, the row is left partly filled.
  row = HookTaskList{};
  // Checked apart from the other integers, since IntAt gives 0 for a missing key and would turn an
  // absent id into id 0.
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) row.Id = IntAt(j, "id");
  row.TaskId = TextAt(j, "task_id");
  row.Status = TextAt(j, "status");
  row.XflowType = TextAt(j, "xflow_type");
  row.XflowId = IntAt(j, "xflow_id");
  row.HookId = TextAt(j, "hook_id");
  row.HookLevel = TextAt(j, "hook_level");
  row.HookResult = TextAt(j, "hook_result");
  row.HookMsg = TextAt(j, "hook_msg");
  row.HookDetails = TextAt(j, "hook_details");
  row.GerritInfo = TextAt(j, "gerrit_info");
  row.KojiAddr = TextAt(j, "koji_addr");
  row.Tag = TextAt(j, "tag");
  row.TagAction = TextAt(j, "tag_action");
  row.TagKoji = TextAt(j, "tag_koji");
  row.SrpmName = TextAt(j, "srpm_name");
  row.ProductId = IntAt(j, "product_id");
  row.HashMethod = TextAt(j, "hash_method");
  row.HashValue = TextAt(j, "hash_value");
  row.Remark = TextAt(j, "remark");
  row.IsCommerce = TextAt(j, "is_commerce");
  row.Branch = TextAt(j, "branch");
  row.CreatedAt = TimeAt(j, "create_time");
  row.UpdatedAt = TimeAt(j, "update_time");
}

}  // namespace

// The zero time gets no special form here and would print as 1970-01-01T08:00:00+08:00, so ToJson
// tests for it before calling.
std::string FormatTimeRfc3339(Clock::time_point t) {
  const Civil c = ToCivil(t, kShanghaiOffset);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}+08:00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(c.nanos));
}

std::string FormatTimeText(Clock::time_point t) {
  if (t == Clock::time_point{}) return "0001-01-01 00:00:00 +0000 UTC";
  const Civil c = ToCivil(t, kShanghaiOffset);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0800 CST", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(c.nanos));
}

// Checks the date and time at fixed positions 0 to 18, then walks an optional fraction and the
// mandatory zone, which must end exactly at the end of the text. For
// "2024-03-05T14:07:09.123456+08:00", pos goes from 19 to 26 over the fraction (nanos 123456000)
// and to 32, the length, over the zone.
std::optional<Clock::time_point> ParseTimeRfc3339(const std::string& s) {
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the direct indexing. The least length is 20: nineteen
  // characters of date and time plus "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    // The first digit counts 100000000 ns and each later one a tenth of that. After nine digits
    // scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    const size_t first = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = std::chrono::minutes(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + nanoseconds(nanos);
  // Subtracting the offset gives UTC, so 14:07:09+08:00 is stored as 06:07:09; the cast drops
  // digits finer than the clock's tick.
  return std::chrono::time_point_cast<Clock::duration>(local - offset);
}

void to_json(nlohmann::json& j, const HookTaskList& row) { ToJson(j, row); }
void to_json(nlohmann::ordered_json& j, const HookTaskList& row) { ToJson(j, row); }
void from_json(const nlohmann::json& j, HookTaskList& row) { FromJson(j, row); }
void from_json(const nlohmann::ordered_json& j, HookTaskList& row) { FromJson(j, row); }

// Placeholders are positional, so a new field needs both a placeholder and an argument at its
// place in the field order. The doubled outer braces print as single ones.
std::string FormatRow(const HookTaskList& row) {
  // The text columns come from outside: the line stays one line.
  const auto t = [](const std::string& text) { return LogSafe(text); };
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}",
                     row.Id ? std::to_string(*row.Id) : std::string("<nil>"), t(row.TaskId), t(row.Status),
                     t(row.XflowType), row.XflowId, t(row.HookId), t(row.HookLevel), t(row.HookResult),
                     t(row.HookMsg), t(row.HookDetails), t(row.GerritInfo), t(row.KojiAddr), t(row.Tag),
                     t(row.TagAction), t(row.TagKoji), t(row.SrpmName), row.ProductId, t(row.HashMethod),
                     t(row.HashValue), t(row.Remark), t(row.IsCommerce), t(row.Branch), FormatTimeText(row.CreatedAt),
                     FormatTimeText(row.UpdatedAt));
}

}  // namespace trel

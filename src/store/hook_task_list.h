#pragma once
// One row of the hook task table trel_hook_task_list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace trel {

// Row statuses.
inline constexpr const char* kStatusOpen = "open";
inline constexpr const char* kStatusUnzip = "unzip";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusClosed = "closed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCanceled = "canceled";

// Columns a check writes to its row in one update, in order
// (status, hook_result, hook_details, and hook_msg for the install test).
using HookResultMap = std::vector<std::pair<std::string, std::string>>;

struct HookTaskList {
  using Clock = std::chrono::system_clock;

  std::optional<int64_t> Id;  // absent before insertion
  std::string TaskId;
  std::string Status;
  std::string XflowType;
  int64_t XflowId = 0;
  std::string HookId;
  std::string HookLevel;
  std::string HookResult;
  std::string HookMsg;
  std::string HookDetails;
  std::string GerritInfo;
  std::string KojiAddr;
  std::string Tag;
  std::string TagAction;
  std::string TagKoji;
  std::string SrpmName;
  int64_t ProductId = 0;
  std::string HashMethod;
  std::string HashValue;
  std::string Remark;
  std::string IsCommerce;
  std::string Branch;
  Clock::time_point CreatedAt{};  // zero = unset
  Clock::time_point UpdatedAt{};  // zero = unset

  static const char* TableName() { return "trel_hook_task_list"; }
};

// JSON form: id as a string and left out when absent; times left out when zero.
// Times are RFC 3339 in the zone of the database connection, Asia/Shanghai
// (+08:00), with the fraction of a second when there is one and no trailing
// zeros: "2024-03-05T14:07:09.123456+08:00". Reading accepts any offset or
// "Z", an id given as a string or a number, and null or missing keys (zero
// values). The ordered_json form keeps the keys in field order.
void to_json(nlohmann::json& j, const HookTaskList& row);
void to_json(nlohmann::ordered_json& j, const HookTaskList& row);
void from_json(const nlohmann::json& j, HookTaskList& row);
void from_json(const nlohmann::ordered_json& j, HookTaskList& row);

// All fields in order in their default text form, separated by blanks and
// enclosed in braces (as the step-two worker logs a row):
//   {12 abc ready stock 42 HookSpecFileCheck ... 2024-03-05 14:07:09.123456 +0800 CST 2024-...}
// An absent id prints <nil>; a time prints as "YYYY-MM-DD HH:MM:SS[.fraction]
// +0800 CST" (Asia/Shanghai, trailing zeros of the fraction dropped), a zero
// time as "0001-01-01 00:00:00 +0000 UTC".
std::string FormatRow(const HookTaskList& row);

// The time forms above, for other records of the store.
std::string FormatTimeRfc3339(HookTaskList::Clock::time_point t);
std::optional<HookTaskList::Clock::time_point> ParseTimeRfc3339(const std::string& text);
std::string FormatTimeText(HookTaskList::Clock::time_point t);

}  // namespace trel

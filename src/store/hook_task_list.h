#pragma once
// One row of the hook task table trel_hook_task_list.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace trel {

// Row statuses.
inline constexpr const char* kStatusOpen = "open";
inline constexpr const char* kStatusUnzip = "unzip";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusClosed = "closed";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusCanceled = "canceled";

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
void to_json(nlohmann::json& j, const HookTaskList& row);
void from_json(const nlohmann::json& j, HookTaskList& row);

// All fields in order in their default text form, enclosed in braces
// (as the step-two worker logs a row).
std::string FormatRow(const HookTaskList& row);

}  // namespace trel

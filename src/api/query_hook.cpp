/*
 * Answers a lookup of one workflow's hook rows by writing the JSON text directly into a string.
 * QueryHook reads the rows, lets AppendJson add one object for each, and sends the finished array
 * as ready-made JSON.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "api/handlers.h"
#include "api/json_text.h"
#include "api/response.h"
#include "pipeline/services.h"
#include "store/hook_task_brief.h"

namespace trel {
namespace {

// What a client is told of a failed read; the log has the database's own
// text, which may name the server and its tables.
constexpr const char* kDatabaseError = "database error";

}  // namespace

// Appends to out and leaves what is there, so rows can share one buffer. Texts go through
// AppendJsonString for quoting; numbers are written bare, xflow_id included, and a missing Id
// becomes null.
void AppendJson(std::string& out, const HookBriefResult& brief) {
  out += R"({"id":)";
  out += brief.Id ? std::to_string(*brief.Id) : "null";
  out += R"(,"xflow_id":)";
  out += std::to_string(brief.XflowId);
  out += R"(,"xflow_type":)";
  AppendJsonString(out, brief.XflowType);
  out += R"(,"status":)";
  AppendJsonString(out, brief.Status);
  out += R"(,"hook_id":)";
  AppendJsonString(out, brief.HookId);
  out += R"(,"hook_result":)";
  AppendJsonString(out, brief.HookResult);
  out += R"(,"hook_details":)";
  AppendJsonString(out, brief.HookDetails);
  out += R"(,"srpm_name":)";
  AppendJsonString(out, brief.SrpmName);
  out += '}';
}

void QueryHook(Services& services, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  Result<std::vector<HookBriefResult>> rows = GetHookTaskBriefsByXflowId(*services.db, id);
  if (!rows) {
    response::ReturnResponseAuto(res, Error(std::string(kDatabaseError)), 10, "成功", fmt::format("查询任务：{} 失败", id), nullptr);
    return;
  }
  if (rows->empty()) {
    // No rows is a success whose data is null, not an empty array.
    response::SuccessWithJson(res, "成功", "null");
    return;
  }
  std::string data;
  // 256 bytes a row is only an estimate that saves regrowth; longer rows still fit.
  data.reserve(rows->size() * 256);
  data += '[';
  for (const HookBriefResult& row : *rows) {
    // Anything beyond the opening bracket means a row came before.
    if (data.size() > 1) data += ',';
    AppendJson(data, row);
  }
  data += ']';
  response::SuccessWithJson(res, "成功", data);
}

}  // namespace trel

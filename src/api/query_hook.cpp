/*
 * Answers a query for one workflow: the rows found by its id are cut down to their brief form,
 * turned into JSON and handed to the common response helper. A request without the id parameter
 * takes the same path with an empty id.
 */
#include <optional>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "api/handlers.h"
#include "api/response.h"
#include "pipeline/services.h"
#include "store/hook_task.h"

namespace trel {

HookBriefResult ToHookBriefResult(const HookTaskList& row) {
  // Filled by position, so the order must follow the fields of HookBriefResult; most are strings,
  // and two swapped ones would still compile.
  return HookBriefResult{row.Id,     row.XflowId,    row.XflowType,   row.Status,
                         row.HookId, row.HookResult, row.HookDetails, row.SrpmName};
}

nlohmann::ordered_json ToJson(const HookBriefResult& brief) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order clients
  // see.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = brief.Id ? nlohmann::ordered_json(*brief.Id) : nlohmann::ordered_json(nullptr);
  j["xflow_id"] = brief.XflowId;
  j["xflow_type"] = brief.XflowType;
  j["status"] = brief.Status;
  j["hook_id"] = brief.HookId;
  j["hook_result"] = brief.HookResult;
  j["hook_details"] = brief.HookDetails;
  j["srpm_name"] = brief.SrpmName;
  return j;
}

void QueryHook(Services& services, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.has_param("id") ? req.get_param_value("id") : "";
  Result<std::vector<HookTaskList>> rows = GetHookTaskListByXflowId(*services.db, id);

  std::optional<Error> failure;
  // Stays null both on a failed lookup and when no row matches; an array is sent only when it has
  // elements.
  nlohmann::ordered_json data = nullptr;
  if (!rows) {
    failure = rows.error();
  } else if (!rows->empty()) {
    data = nlohmann::ordered_json::array();
    for (const HookTaskList& row : *rows) data.push_back(ToJson(ToHookBriefResult(row)));
  }
  response::ReturnResponseAuto(res, failure, 10, "成功", fmt::format("查询任务：{} 失败", id), data);
}

}  // namespace trel

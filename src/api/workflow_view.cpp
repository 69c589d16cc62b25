/*
 * Turns one workflow query into one JSON answer: the id is checked, the rows are read with one to
 * spare, and each is copied into a list while the finished flag is worked out. A bad id and a
 * failed read share the same failure text, while a workflow without rows goes out with null data
 * and no failure.
 */
#include "api/workflow_view.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "api/response.h"
#include "pipeline/services.h"
#include "store/overview.h"

namespace trel {
namespace {

using Json = nlohmann::ordered_json;

// A workflow id: decimal digits only, within a bigint.
std::optional<int64_t> WorkflowIdOf(const std::string& text) {
  int64_t id = 0;
  // The digit test also keeps out a minus sign, which from_chars would accept.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Nineteen digits can still overflow: 9999999999999999999 passes the length test and fails here,
  // as the largest bigint is 9223372036854775807.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

Json RowJson(const WorkflowRow& r) {
  return Json{{"id", r.id},
              {"xflow_type", r.xflow_type},
              {"srpm_name", r.srpm_name},
              {"hook_id", r.hook_id},
              {"status", r.status},
              {"hook_result", r.hook_result},
              {"hook_details", r.hook_details},
              {"create_time", r.create_time},
              {"update_time", r.update_time},
              {"elapsed_seconds", r.elapsed_seconds}};
}

}  // namespace

// A status not listed here counts as ended, so a new intermediate status must be added or its
// workflow shows as finished too early.
bool RowInProgress(std::string_view status, std::string_view hook_result) {
  return status == "open" || status == "unzip" || status == "ready" || status == "running" ||
         (status == "failed" && hook_result.empty());
}

void WorkflowAnswer(Services& services, const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  const std::string text = req.has_param("id") ? req.get_param_value("id") : "";
  const std::string failed = fmt::format("查询任务：{} 失败", text);
  const std::optional<int64_t> id = WorkflowIdOf(text);
  if (!id) return response::Error(res, NewRspError(10, Error("the workflow id is not a number")), failed, nullptr);

  Result<std::vector<WorkflowRow>> rows = Fail("no database");
  // The extra row tells a full answer from a cut one: 5001 rows read means truncated, exactly 5000
  // does not.
  if (services.db) rows = GetWorkflowRows(*services.db, *id, kWorkflowRowLimit + 1);
  std::optional<Error> failure;
  Json data = nullptr;
  if (!rows) {
    failure = rows.error();
  } else if (!rows->empty()) {
    const bool truncated = rows->size() > static_cast<size_t>(kWorkflowRowLimit);
    if (truncated) rows->resize(kWorkflowRowLimit);
    // A cut list cannot prove the end, since a dropped row may still be in progress.
    bool finished = !truncated;
    Json list = Json::array();
    for (const WorkflowRow& r : *rows) {
      if (RowInProgress(r.status, r.hook_result)) finished = false;
      list.push_back(RowJson(r));
    }
    data = Json{{"xflow_id", std::to_string(*id)}, {"finished", finished}, {"truncated", truncated}, {"rows", list}};
  }
  response::ReturnResponseAuto(res, failure, 10, "成功", failed, data);
}

}  // namespace trel

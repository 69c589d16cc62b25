/*
 * Runs one task on the remote service over HTTP, reporting the outcome through return values.
 * createTask posts the build's details and hands back the id that queryTask then polls until
 * success, a failure or the deadline. Once the deadline has passed, queryTask calls killTask and
 * returns its text as the error. The helpers append the access key and escape ids, so the URLs
 * differ only in path and method.
 */
#include "checks/compatibility/compatibility_task.h"

#include <cctype>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "net/bounded_json.h"
#include "net/url.h"

namespace trel {
namespace {

// Serves as log prefix and as returned error: the transport detail goes to the log only.
constexpr const char* kQueryFailed = "查询兼容性检测报告失败";

// The URL must not have a query yet, and the key is inserted as it stands.
std::string WithKey(const std::string& url, const std::string& key) { return url + "?key=" + key; }

}  // namespace

// The options arrive by value, so adding the masked key leaves the caller's copy unchanged.
HttpClient MakeCompatibilityClient(HttpClient::Options options) {
  options.masked_query_keys.push_back("key");
  return HttpClient(options);
}

std::string EscapePathElement(const std::string& value) {
  std::string out;
  // Unsigned bytes keep std::isalnum defined for values above 0x7F. For example, "a/b c" becomes
  // "a%2Fb%20c".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // "." and ".." would still be read as path steps.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

CreatedTask createTask(const CompatibilityService& service, const CreateBody& body) {
  std::string payload;
  try {
    nlohmann::ordered_json j;
    j["taskinfo_url"] = body.taskinfo_url;
    j["compare_pkg"] = "";
    j["arch"] = "";
    j["clear_pkg"] = false;
    j["tag_name"] = body.tag_name;
    j["tag_action"] = body.tag_action;
    // dump() throws on strings that are not valid UTF-8; the catch turns that into "not created".
    payload = j.dump();
  } catch (const nlohmann::json::exception& e) {
    TLOG_ERROR("Error marshalling JSON: {}", e.what());
    return {};
  }
  Result<std::string> url = JoinUrlPath(service.base, {"api", "v1", "task", "create"});
  if (!url) {
    TLOG_ERROR("{}", url.error().what());
    return {};
  }
  Result<HttpResponse> answer = service.client.Do(
      {"POST", WithKey(*url, service.key), {{"Content-Type", "application/json"}}, std::move(payload)});
  if (!answer) {
    TLOG_ERROR("{}", answer.error().what());
    return {};
  }
  if (answer->status != 200) return {};
  Result<nlohmann::json> parsed = ParseJson(answer->body);
  if (!parsed) return {};
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return {};
  // Each level's type is checked before it is read, so an unexpected answer gives "not created"
  // instead of an exception from get().
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return {};
  const auto id = data->find("id");
  if (id == data->end() || !id->is_string()) return {};
  return {true, id->get<std::string>()};
}

Result<DataBody> queryTask(const CompatibilityService& service, const std::string& task_id,
                           const std::string& srpm_name, int64_t xflow_id, const QueryTiming& timing) {
  // A steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  const std::string status_url =
      WithKey(service.base + "/api/v1/task/" + EscapePathElement(task_id), service.key);
  const std::string shown = MaskQueryValues(RedactUrl(status_url), {"key"});
  DataBody last;
  for (;;) {
    // Success is tested before the deadline, so a task that finished during the last wait is still
    // returned. With the defaults and quick answers, polls start at about minutes 0 to 29, and the
    // pass just after 30 cancels.
    if (last.state == "success") return last;
    if (std::chrono::steady_clock::now() > deadline) return Fail(killTask(service, task_id));
    Result<HttpResponse> answer = service.client.Do({"GET", status_url, {}, {}});
    // A transport failure ends the polling at once, whereas a status other than 200 leaves `last`
    // alone and waits for the next poll.
    if (!answer) {
      TLOG_ERROR("{} {}", kQueryFailed, answer.error().what());
      return Fail(kQueryFailed);
    }
    if (answer->status == 200) {
      Result<QueryBody> decoded = parseTaskResult(answer->body);
      if (!decoded) return Fail(decoded.error());
      if (decoded->data.state == "fail") {
        return Fail(fmt::format("兼容性测试报告生成异常({})", decoded->data.fail_reason));
      }
      last = std::move(decoded->data);
    }
    std::this_thread::sleep_for(timing.wait);
    TLOG_DEBUG("获取 {} 流程软件包 {} 的兼容性检测报告中,地址为 {} ", xflow_id, LogSafe(srpm_name), shown);
  }
}

std::string killTask(const CompatibilityService& service, const std::string& task_id) {
  const std::string url = WithKey(service.base + "/api/v1/task/kill/" + EscapePathElement(task_id), service.key);
  Result<HttpResponse> answer = service.client.Do({"DELETE", url, {}, {}});
  if (answer && answer->status == 200) return "兼容性检测报告超时";
  TLOG_ERROR("取消兼容性检测报告任务失败，任务号：{}", task_id);
  return "取消兼容性检测报告任务失败";
}

}  // namespace trel

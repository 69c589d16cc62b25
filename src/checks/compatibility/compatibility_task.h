#pragma once
// A task on the compatibility-report service: create it, poll it until it
// has finished, cancel it when it takes too long. Every request carries the
// run's access key in the query parameter "key"; the run's client masks it
// wherever a request is noted.

#include <chrono>
#include <cstdint>
#include <string>

#include "checks/compatibility/compatibility_records.h"
#include "core/error.h"
#include "net/http_client.h"

namespace trel {

// What one run talks to the service with.
struct CompatibilityService {
  std::string base;  // COMPATIBILITY_IP, scheme included
  std::string key;   // the run's access key
  const HttpClient& client;
};

// A client made like the shared one but for one run, with "key" masked.
// Its answers are bounded like every client's: status answers and report
// pages read in memory by max_body_bytes, reports stored to disk by
// max_file_body_bytes.
HttpClient MakeCompatibilityClient(HttpClient::Options options = {});

struct CreateBody {
  std::string taskinfo_url;
  std::string tag_name;
  std::string tag_action;
};

struct CreatedTask {
  bool created = false;
  std::string id;
};

// POST /api/v1/task/create. Not created on a transport failure, a status
// other than 200, or an answer without a text in "data"/"id".
CreatedTask createTask(const CompatibilityService& service, const CreateBody& body);

// Polling: the first poll at once, then one every `wait`; after `deadline`
// the task is cancelled.
struct QueryTiming {
  std::chrono::nanoseconds deadline = std::chrono::minutes(30);
  std::chrono::nanoseconds wait = std::chrono::seconds(60);
};

// Polls GET /api/v1/task/<id> until the task reports "success" (returned one
// wait after the poll that saw it). Errors carry the message the check writes
// into the row: "查询兼容性检测报告失败", the decoder's error,
// "兼容性测试报告生成异常(<fail_reason>)", or killTask's message. Answers with
// a status other than 200 are not decoded and do not end the loop.
Result<DataBody> queryTask(const CompatibilityService& service, const std::string& task_id,
                           const std::string& srpm_name, int64_t xflow_id, const QueryTiming& timing);

// DELETE /api/v1/task/kill/<id>: "兼容性检测报告超时" when the service accepts
// (status 200), "取消兼容性检测报告任务失败" otherwise.
std::string killTask(const CompatibilityService& service, const std::string& task_id);

// A value from the service as one URL path element: letters, digits and
// "-._~" unchanged, every other byte as %XX, so it cannot add path steps or
// a query of its own.
std::string EscapePathElement(const std::string& value);

}  // namespace trel

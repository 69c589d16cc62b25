#pragma once
// The install-test service's client: create a test task for a build's task
// page and a tag, then poll the task's state until every test task has ended.
//
// Each request gets a plain client (one attempt, a 60-second limit,
// certificates verified, no content type, no authentication). A request URL
// is the base URL with exactly one '/' at its end followed by the request
// path. The HTTP status of an answer is not looked at, only the code of its
// envelope (0 or 200 is success; otherwise the error "[code] (msg) message").

#include <chrono>
#include <functional>
#include <string>

#include "checks/rpm_test/rpm_test_records.h"
#include "core/error.h"

namespace trel {

class Client {
 public:
  explicit Client(std::string url_base, std::chrono::milliseconds request_limit = std::chrono::seconds(60))
      : urlBase(std::move(url_base)), request_limit_(request_limit) {}

  // Creates the task and polls it: the first state request right after the
  // create, then `wait` between two polls, until every test task has ended
  // (an empty list has) or `limit` has passed ("任务已超时"). A failed state
  // request does not end the wait: the next poll asks again.
  Result<TaskInfoList> KojiTaskCreateAndWait(const std::string& link_koji_task, const std::string& tag,
                                             const std::function<void()>& wait,
                                             std::chrono::nanoseconds limit = std::chrono::minutes(30));

  // Sends the create request and keeps the task id (data as a text, else
  // empty) whatever the answer; gives the id or the answer's error.
  Result<std::string> KojiTaskCreate(const std::string& link_koji_task, const std::string& tag);

  // The state list of the stored task id.
  Result<TaskInfoList> KojiTaskInfo();

  std::string urlBase;
  std::string taskId;

 private:
  // The request path appended to the base with one '/' between them.
  std::string RequestUrl(std::string_view path) const;
  Result<ResBase> Send(const std::string& method, const std::string& path, const std::string& body) const;

  std::chrono::milliseconds request_limit_;
};

}  // namespace trel
